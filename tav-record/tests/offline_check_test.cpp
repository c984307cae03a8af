// Recordings judged offline by the card's rules: each broken host the
// strict emulated card catches live is caught in its recording by the same
// rule with the same reason, each conforming host's recording checks clean,
// and the clean run's recording has every rule judge something.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "broken_hosts.hpp"
#include "conforming_hosts.hpp"
#include "run_fixture.hpp"
#include "tav_os/pages.hpp"
#include "tav_record/check.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"

namespace tav_record_test {
namespace {

using ::testing::HasSubstr;
using tav_driver::testing::ScenarioOutcome;

struct Checked {
  ScenarioOutcome live;
  tav_record::CheckResult offline;
};

// A card that answers marks after a few reads, so the host's waits are
// polls of several reads.
tav_emulator::Settings untraced() {
  tav_emulator::Settings settings;
  settings.trace_limit = 0;
  settings.latency.reads = 8;
  return settings;
}

// The recording with each folded poll written out as its reads, clock
// readings and sleeps.
tav_record::Recording unfolded(const tav_record::Recording& recording) {
  tav_record::Recording out{recording.header, {}, recording.ending};
  for (const tav_record::Event& event : recording.events) {
    const auto* poll = std::get_if<tav_record::PollEvent>(&event);
    if (poll == nullptr) {
      out.events.push_back(event);
      continue;
    }
    for (std::uint32_t i = 0; i < poll->count; ++i) {
      out.events.push_back(tav_record::ReadEvent{poll->offset, poll->value});
      out.events.push_back(tav_record::NowEvent{i + 1 == poll->count ? poll->last_now
                                                                     : poll->first_now});
      out.events.push_back(tav_record::SleepEvent{poll->sleep});
    }
  }
  return out;
}

// Runs `steps` with a recorder between the host and the card, then checks
// the recording; a poll judged whole must be judged as its reads one by one.
template <class Run>
Checked record_and_check(const std::string& name, Run run) {
  const std::string path = temporary_path(name + ".tavrec").string();
  Checked checked{run([&](tav_emulator::Card& card) -> std::unique_ptr<tav_driver::Platform> {
                    return std::make_unique<tav_record::Recorder>(card, path);
                  }),
                  {}};
  auto recording = tav_record::read_recording_file(path);
  EXPECT_TRUE(recording.has_value()) << name << ": " << recording.error();
  if (!recording) return checked;
  checked.offline = tav_record::check_recording(*recording);
  const tav_record::CheckResult one_by_one = tav_record::check_recording(unfolded(*recording));
  EXPECT_EQ(one_by_one.judged, checked.offline.judged) << name;
  EXPECT_EQ(one_by_one.broken.has_value(), checked.offline.broken.has_value()) << name;
  if (one_by_one.broken && checked.offline.broken) {
    EXPECT_EQ(one_by_one.broken->reason, checked.offline.broken->reason) << name;
  }
  return checked;
}

TEST(OfflineCheck, CleanRunChecksCleanAndEveryRuleJudgedItsPart) {
  const Checked clean = record_and_check("clean", [](const auto& around) {
    return tav_driver::testing::run_scenario(tav_driver::testing::reattach_scenario(), untraced(),
                                             around);
  });
  ASSERT_TRUE(clean.live.result.has_value()) << clean.live.result.error().debug();
  ASSERT_FALSE(clean.offline.broken) << clean.offline.broken->reason;
  for (const tav_emulator::Rule rule : tav_emulator::ALL_RULES) {
    EXPECT_GT(clean.offline.judged[static_cast<std::size_t>(rule)], 0u)
        << tav_emulator::rule_name(rule);
  }
}

TEST(OfflineCheck, CatchesEachBrokenHostByTheRuleAndReasonTheLiveCardGives) {
  tav_driver::testing::AlteredRecords altered;
  int row = 0;
  for (const auto& host : tav_driver::testing::broken_hosts(altered)) {
    const Checked checked = record_and_check("broken" + std::to_string(row++), [&](const auto& around) {
      return tav_driver::testing::run_broken(host, untraced(), around);
    });
    const std::string name(tav_emulator::rule_name(host.rule));
    ASSERT_TRUE(checked.offline.broken.has_value()) << host.how;
    EXPECT_EQ(checked.offline.broken->rule, host.rule) << host.how << ": " << checked.offline.broken->reason;
    EXPECT_THAT(checked.offline.broken->reason, HasSubstr(host.reason)) << host.how;
    // The window's addresses differ between the card and a recording; every
    // other reason is word for word the live card's.
    if (host.rule != tav_emulator::Rule::RegisterAddress) {
      EXPECT_EQ(checked.offline.broken->reason, checked.live.card->fault_reason()) << host.how;
    }
  }
}

TEST(OfflineCheck, ConformingHostsRecordingsCheckClean) {
  for (const auto& host : tav_driver::testing::conforming_hosts()) {
    const Checked checked = record_and_check("conforming", [&](const auto& around) {
      return tav_driver::testing::run_scenario(host.steps, untraced(), around);
    });
    ASSERT_TRUE(checked.live.result.has_value()) << host.how;
    EXPECT_FALSE(checked.offline.broken) << host.how << ": " << checked.offline.broken->reason;
  }
}

// The recording's header carries the page size of the host that made it, and
// the offline check judges the session's pages with it, not with the
// checking machine's: the clean run's pages, one machine page each and back
// to back, are not all on the boundaries of pages four times as large.
TEST(OfflineCheck, JudgesPagesWithTheRecordingHostsPageSize) {
  const std::string path = temporary_path("page-size.tavrec").string();
  const ScenarioOutcome live = tav_driver::testing::run_scenario(
      tav_driver::testing::reattach_scenario(), untraced(),
      [&](tav_emulator::Card& card) -> std::unique_ptr<tav_driver::Platform> {
        return std::make_unique<tav_record::Recorder>(card, path);
      });
  ASSERT_TRUE(live.result.has_value()) << live.result.error().debug();
  auto recording = tav_record::read_recording_file(path);
  ASSERT_TRUE(recording.has_value()) << recording.error();
  ASSERT_EQ(recording->header.page_size, tav_os::page_size());
  EXPECT_FALSE(tav_record::check_recording(*recording).broken);

  recording->header.page_size = 4 * tav_os::page_size();
  const tav_record::CheckResult larger = tav_record::check_recording(*recording);
  ASSERT_TRUE(larger.broken.has_value());
  EXPECT_EQ(larger.broken->rule, tav_rules::Rule::PageLayout);
  EXPECT_THAT(larger.broken->reason, HasSubstr("not on a host page boundary"));

  // A recording made before headers carried the page size is judged with
  // the checking machine's.
  recording->header.page_size.reset();
  EXPECT_FALSE(tav_record::check_recording(*recording).broken);
}

}  // namespace
}  // namespace tav_record_test
