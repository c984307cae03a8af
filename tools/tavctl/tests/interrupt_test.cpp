// Interrupting tavctl in the middle of a card's check: the check unwinds,
// the card is released, the cards checked so far are reported and the exit
// status is 128 + the signal's number.
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

#include "tavctl_fixture.hpp"

namespace tavctl_test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(Interrupt, ACheckStopsAtTheNextSafePointAndReleasesTheCard) {
  const struct {
    int signal;
    int exit_status;
    std::string said;
  } signals[] = {{SIGINT, 130, "tavctl: interrupted by SIGINT\n"},
                 {SIGTERM, 143, "tavctl: interrupted by SIGTERM\n"},
                 {SIGHUP, 129, "tavctl: interrupted by SIGHUP\n"}};
  const ScratchDir dir("tavctl_interrupt");
  for (const auto& s : signals) {
    SCOPED_TRACE(s.said);
    const std::string report = (dir.path() / "card.json").string();
    // Each of the full load's 32 marks is answered 20 ms after it is
    // written: the check is under way when the signal comes, 200 ms after
    // the card's open (not after the start, which a loaded machine may take
    // longer than that to get through).
    const ProcessResult result = run_tavctl(
        {"validate", "--level", "full", "--json"},
        {{"TAV_EMULATOR", "latency=20000,report=" + report}, {"TAV_LOG", "warn,tav_driver=info"}},
        {{s.signal, "opening TAV device", 200ms}});
    ASSERT_EQ(result.signals_sent, 1u) << result.err;
    EXPECT_EQ(result.exit_status, s.exit_status) << result.err;
    EXPECT_THAT(result.err, HasSubstr(s.said));
    const nlohmann::ordered_json doc = document(result);
    ASSERT_EQ(doc["cards"].size(), 1u) << result.out;
    EXPECT_EQ(doc["cards"][0]["status"], "failed");
    EXPECT_THAT(doc["cards"][0]["reason"].get<std::string>(), HasSubstr("stop requested"));
    std::ifstream in(report);
    const nlohmann::json card = nlohmann::json::parse(in);
    EXPECT_EQ(card["descriptors_open"], 0);
    EXPECT_EQ(card["mappings_open"], 0);
    EXPECT_EQ(card["attachments"], nlohmann::json::array()) << card.dump();
  }
}

}  // namespace
}  // namespace tavctl_test
