// The card's side of a trace: when a mark counts as written and answered,
// and faults as instants.
#include "tav_emulator/timeline.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "card_fixture.hpp"
#include "tav_log/span_capture.hpp"

namespace tav_emulator {
namespace {

using namespace std::chrono_literals;
using testing::OpenCard;

TEST(Timeline, MarkRunsFromTheHostsWriteToTheCardsAnswer) {
  Settings settings;
  settings.latency = Latency{0, 300us};
  OpenCard c(settings);
  c.card.clock().advance(1ms);
  tav_log::ScopedSpanCapture capture;
  c.store(HSP_SYNC_B, 7);
  c.card.sleep(200us);
  EXPECT_EQ(c.load(HSP_SYNC_B), 7u);  // not answered yet
  EXPECT_TRUE(capture.intervals().empty());
  c.card.sleep(200us);
  EXPECT_EQ(c.load(HSP_SYNC_B), 0u);
  ASSERT_EQ(capture.intervals().size(), 1u);
  const tav_log::CapturedInterval& mark = capture.intervals()[0];
  EXPECT_EQ(mark.process, timeline::PROCESS);
  EXPECT_EQ(mark.track, "HSP 0x3030");
  EXPECT_EQ(mark.name, "mark 7");
  EXPECT_EQ(mark.start, 1ms);
  EXPECT_EQ(mark.end, 1ms + 400us) << "answered at the read that found it due";
  EXPECT_EQ(mark.field("mark")->number, 7u);
}

TEST(Timeline, MarkOverwrittenBeforeItsAnswerStartsAgainAtTheNewWrite) {
  // A second mark before the first is answered breaks a binding rule; with
  // the rules off the card takes the new mark, and its interval starts there.
  Settings settings = testing::unruled();
  settings.latency = Latency{0, 300us};
  OpenCard c(settings);
  tav_log::ScopedSpanCapture capture;
  c.store(HSP_SYNC_A, 1);
  c.card.sleep(200us);
  c.store(HSP_SYNC_A, 2);
  c.card.sleep(400us);
  EXPECT_EQ(c.load(HSP_SYNC_A), 0u);
  ASSERT_EQ(capture.intervals().size(), 1u);
  EXPECT_EQ(capture.intervals()[0].name, "mark 2");
  EXPECT_EQ(capture.intervals()[0].start, 200us);
  EXPECT_EQ(capture.intervals()[0].end, 600us);
}

TEST(Timeline, StuckMarkIsAFaultInstantAndNoAnswer) {
  Settings settings;
  settings.stuck_marks.push_back({HSP_SYNC_A, std::nullopt, std::nullopt});
  OpenCard c(settings);
  c.card.clock().advance(5us);
  tav_log::ScopedSpanCapture capture;
  c.store(HSP_SYNC_A, 3);
  ASSERT_EQ(capture.intervals().size(), 1u);
  const tav_log::CapturedInterval& fault = capture.intervals()[0];
  EXPECT_EQ(fault.track, "faults");
  EXPECT_EQ(fault.name, "card fault");
  EXPECT_EQ(fault.end, std::nullopt);
  EXPECT_EQ(fault.start, 5us);
  EXPECT_EQ(fault.field("reason")->text, c.card.fault_reason());
}

}  // namespace
}  // namespace tav_emulator
