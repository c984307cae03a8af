// The emulated card holds the host to every binding rule: the real driver
// runs whole scenarios (bring-up, replay, load, session start, two
// re-attachments, three calls, and variants) through a platform that drops,
// alters or adds one access or request, and the card must fault with the
// reason that names the rule broken and tells the rule's branch apart,
// under every card setting. The unbroken driver faults nothing, and each
// rule judged something in its run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broken_hosts.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_driver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BrokenHost, CleanRunFaultsNothingAndEveryRuleJudgedItsPart) {
  tav_emulator::Settings settings;
  settings.trace_limit = 0;
  ScenarioOutcome clean = run_scenario(reattach_scenario(), settings);
  ASSERT_TRUE(clean.result.has_value()) << clean.result.error().debug();
  EXPECT_FALSE(clean.card->faulted()) << clean.card->fault_reason();
  const nlohmann::ordered_json rules = clean.card->report()["rules"];
  EXPECT_EQ(rules["checking"], true);
  EXPECT_TRUE(rules["broken"].is_null());
  for (const tav_emulator::Rule rule : tav_emulator::ALL_RULES) {
    const std::string name(tav_emulator::rule_name(rule));
    EXPECT_GT(rules["checked"][name].get<std::uint64_t>(), 0u) << name;
  }
}

TEST(BrokenHost, EveryRuleHasABrokenHost) {
  AlteredRecords altered;
  const std::vector<BrokenHost> hosts = broken_hosts(altered);
  for (const tav_emulator::Rule rule : tav_emulator::ALL_RULES) {
    EXPECT_TRUE(std::ranges::any_of(hosts, [rule](const BrokenHost& h) { return h.rule == rule; }))
        << tav_emulator::rule_name(rule);
  }
}

TEST(BrokenHost, CardNamesTheRuleAndBranchEachBrokenHostBreaksUnderEverySetting) {
  AlteredRecords altered;
  for (const BrokenHost& host : broken_hosts(altered)) {
    const std::string name(tav_emulator::rule_name(host.rule));
    for (const auto& [what, settings] : broken_settings()) {
      ScenarioOutcome broken = run_broken(host, settings);
      const std::string reason = broken.card->fault_reason();
      EXPECT_THAT(reason, StartsWith("rule " + name + ": ")) << host.how << " / " << what;
      EXPECT_THAT(reason, HasSubstr(host.reason)) << host.how << " / " << what;
      EXPECT_EQ(broken.card->report()["rules"]["broken"], name) << host.how << " / " << what;
      if (host.refused_with != 0) {
        ASSERT_FALSE(broken.result.has_value()) << host.how;
        EXPECT_THAT(broken.result.error().debug(),
                    HasSubstr("code: " + std::to_string(host.refused_with)))
            << host.how;
      }
    }
  }
}

TEST(BrokenHost, WithoutRuleCheckingNoRuleIsNamed) {
  AlteredRecords altered;
  for (const BrokenHost& host : broken_hosts(altered)) {
    tav_emulator::Settings settings;
    settings.trace_limit = 0;
    settings.check_rules = false;
    ScenarioOutcome broken = run_broken(host, settings);
    for (const std::string& reason : broken.card->fault_reasons()) {
      EXPECT_THAT(reason, ::testing::Not(StartsWith("rule "))) << host.how;
    }
    EXPECT_EQ(broken.card->report()["rules"]["checking"], false);
  }
}

}  // namespace
}  // namespace tav_driver::testing
