// HSP marks against the emulated card: writing marks, and the wait's reads,
// callback calls, deadline and events on the card's virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "emulated_device.hpp"
#include "tav_driver/device.hpp"
#include "tav_emulator/trace.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {
namespace {

using namespace std::chrono_literals;
using tav_emulator::Access;

// Builds the trace entry the card records for a store (first field true) or a load (first field
// false), so an expected list reads in program order.
Access write(std::uint32_t offset, std::uint32_t value) { return {true, offset, value}; }
Access read(std::uint32_t offset, std::uint32_t value) { return {false, offset, value}; }

// A mark write is a store followed at once by a load of the same register. set_mark goes through
// HSP_SYNC_CONTROL_A, while write_sync_mark goes through whichever register it is given.
TEST(WriteSyncMark, WritesAndReadsBack) {
  testing::EmulatedDevice emulated;
  emulated.card->claim_marks(HSP_SYNC_CONTROL_A);
  emulated.card->claim_marks(HSP_SYNC_CONTROL_B);
  ASSERT_TRUE(emulated.dev().write_sync_mark(HSP_SYNC_CONTROL_B, 1));
  // 0xFFFF is the largest mark accepted; one more, 0x10000, is refused in the next test.
  ASSERT_TRUE(emulated.dev().set_mark(0xFFFF));
  ASSERT_TRUE(emulated.dev().set_mark(0));
  EXPECT_EQ(
      emulated.card->trace().accesses(),
      (std::vector<Access>{write(HSP_SYNC_CONTROL_B, 1), read(HSP_SYNC_CONTROL_B, 1),
                           write(HSP_SYNC_CONTROL_A, 0xFFFF), read(HSP_SYNC_CONTROL_A, 0xFFFF),
                           write(HSP_SYNC_CONTROL_A, 0), read(HSP_SYNC_CONTROL_A, 0)}));
}

TEST(WriteSyncMark, RefusesBadMarksAndRegistersBeforeWriting) {
  struct Case {
    std::uint32_t reg;
    std::uint32_t mark;
    std::string message;
  };
  // Messages print the offset in lower-case hex with no padding, so register 0 reads as 0x0.
  // 0x3034 and 0x302E sit next to the two mark registers 0x302C and 0x3030 but are not them. When
  // both mark and register are bad, the mark message wins.
  const std::vector<Case> cases = {
      {HSP_SYNC_CONTROL_A, 0x10000, "HSP mark out of range"},
      {0x3034, 1, "0x3034 is not an HSP synchronization control register"},
      // The mark is checked first.
      {0x3034, 0x10000, "HSP mark out of range"},
      {0x302E, 1, "0x302e is not an HSP synchronization control register"},
      {0, 0, "0x0 is not an HSP synchronization control register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh device per case, so an empty trace shows this case alone touched no register.
    testing::EmulatedDevice emulated;
    const std::expected<void, DriverError> result = emulated.dev().write_sync_mark(c.reg, c.mark);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DriverError::invalid(c.message));
    EXPECT_TRUE(emulated.card->trace().accesses().empty());
  }
  // set_mark applies the same range check as write_sync_mark and likewise fails before any access.
  testing::EmulatedDevice emulated;
  EXPECT_EQ(emulated.dev().set_mark(0x10000).error(),
            DriverError::invalid("HSP mark out of range"));
  EXPECT_TRUE(emulated.card->trace().accesses().empty());
}

// Even with a zero limit the wait reads once. The timeout message gives expected and observed
// values in decimal.
TEST(WaitMark, ZeroTimeLimitReadsOnce) {
  testing::EmulatedDevice emulated;
  emulated.card->set_reg(HSP_SYNC_CONTROL_A, 3);
  ASSERT_TRUE(emulated.dev().wait_mark(HSP_SYNC_CONTROL_A, 3, 0s));
  EXPECT_EQ(emulated.card->trace().accesses(), (std::vector<Access>{read(HSP_SYNC_CONTROL_A, 3)}));

  emulated.card->trace().clear();
  int polls = 0;
  const std::expected<void, DriverError> result = emulated.dev().wait_mark_with(
      HSP_SYNC_CONTROL_A, 4, 0s, [&polls](const Device&) -> std::expected<void, DriverError> {
        ++polls;
        return {};
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DriverError::timeout("HSP register 0x302c: expected 4, observed 3"));
  // The single miss still runs the callback once, because the deadline is checked only after it.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(emulated.card->trace().accesses(), (std::vector<Access>{read(HSP_SYNC_CONTROL_A, 3)}));
}

// The register's high half is masked off before comparing: 0xABCD0005 & 0xFFFF is 5, which meets
// mark 5.
TEST(WaitMark, ComparesOnlyTheLowHalf) {
  testing::EmulatedDevice emulated;
  emulated.card->set_reg(HSP_SYNC_CONTROL_B, 0xABCD0005);
  EXPECT_TRUE(emulated.dev().wait_mark(HSP_SYNC_CONTROL_B, 5, 1s));

  // A mark above 0xFFFF can never be met, even by the full register value.
  emulated.card->set_reg(HSP_SYNC_CONTROL_B, 0x10005);
  // Expected 0x10005 prints as 65541, but the observed value is the masked 5, so no register
  // content can equal it and the wait runs to its 1 ms limit.
  const std::expected<void, DriverError> result =
      emulated.dev().wait_mark(HSP_SYNC_CONTROL_B, 0x10005, 1ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            DriverError::timeout("HSP register 0x3030: expected 65541, observed 5"));
}

// On the virtual clock a 10 s wait costs no real time. With the 100 us default interval that is 10
// s / 100 us = 100000 pauses, each followed by a read, plus the read at start, so 100001 reads.
TEST(WaitMark, TenSecondLimitExpiresOnTheVirtualClock) {
  tav_log::ScopedCapture log;
  testing::EmulatedDevice emulated;
  emulated.card->set_reg(HSP_SYNC_CONTROL_A, 7);
  const auto start = emulated.card->now();
  const std::expected<void, DriverError> result =
      emulated.dev().wait_mark(HSP_SYNC_CONTROL_A, 0, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DriverError::timeout("HSP register 0x302c: expected 0, observed 7"));
  const auto waited = emulated.card->now() - start;
  // One read at start and one per 100 us pause until the deadline; the wait
  // may overrun by at most one interval.
  EXPECT_GE(waited, 10s);
  EXPECT_LE(waited, 10s + DEFAULT_POLL_INTERVAL);
  EXPECT_EQ(emulated.card->trace().count_reads(HSP_SYNC_CONTROL_A),
            static_cast<std::size_t>(10s / DEFAULT_POLL_INTERVAL) + 1);

  // Only the start of the wait is logged, at trace level, with the limit in whole milliseconds (10
  // s as 10000). A failed wait logs no observed mark.
  const auto waiting = log.with_message("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].level, tav_log::Level::Trace);
  EXPECT_EQ(waiting[0].target, "tav_driver");
  EXPECT_EQ(waiting[0].fields, (std::vector<tav_log::Field>{tav_log::display("register", "0x302c"),
                                                            tav_log::number("expected", 0),
                                                            tav_log::number("timeout_ms", 10000)}));
  EXPECT_TRUE(log.with_message("observed HSP mark").empty());
}

// With latency.reads = 3 the reads seen are 9, 9, 9, 0: the set_mark read-back and two polls still
// see 9, and the next poll sees the cleared mark.
TEST(WaitMark, SucceedsWhenTheCardClearsTheMark) {
  tav_log::ScopedCapture log;
  tav_emulator::Settings settings;
  settings.latency.reads = 3;
  testing::EmulatedDevice emulated(settings);
  ASSERT_TRUE(emulated.dev().set_mark(9));
  ASSERT_TRUE(emulated.dev().wait_mark(HSP_SYNC_CONTROL_A, 0, 1500us));
  // The read-back, two reads that miss, then the cleared mark.
  EXPECT_EQ(emulated.card->trace().reads_of(HSP_SYNC_CONTROL_A),
            (std::vector<std::uint32_t>{9, 9, 9, 0}));
  const auto observed = log.with_message("observed HSP mark");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].level, tav_log::Level::Trace);
  EXPECT_EQ(observed[0].fields, (std::vector<tav_log::Field>{tav_log::display("register", "0x302c"),
                                                             tav_log::number("observed", 0)}));
  // 1500 us is logged as timeout_ms 1, so the field drops the fraction of a millisecond.
  EXPECT_EQ(log.with_message("waiting for HSP mark").at(0).field("timeout_ms")->number, 1u);
}

// The callback runs after each read that missed, before the deadline check,
// and never after the read that succeeded.
TEST(WaitMarkPoll, CallsTheCallbackOncePerMissedRead) {
  testing::EmulatedDevice emulated;
  tav_emulator::Card& card = *emulated.card;
  std::vector<std::size_t> reads_seen;
  // Each call records how many reads of register B the card has seen. The third call sets the
  // register to 0x2A, so the fourth read meets the mark and no fourth call follows, giving {1, 2,
  // 3} and four reads.
  auto poll = [&](const Device&) -> std::expected<void, DriverError> {
    reads_seen.push_back(card.trace().count_reads(HSP_SYNC_CONTROL_B));
    if (reads_seen.size() == 3) card.set_reg(HSP_SYNC_CONTROL_B, 0x2A);
    return {};
  };
  // wait_mark_poll takes the poll interval explicitly; 0ns removes the pause between reads.
  ASSERT_TRUE(emulated.dev().wait_mark_poll(HSP_SYNC_CONTROL_B, 0x2A, 1s, 0ns, poll));
  EXPECT_EQ(reads_seen, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(card.trace().count_reads(HSP_SYNC_CONTROL_B), 4u);
  // A zero interval polls back to back: no time passed.
  EXPECT_EQ(card.now(), std::chrono::nanoseconds::zero());
}

// An error returned by the callback ends the wait with that same error after a single read, even
// with 10 s left.
TEST(WaitMarkPoll, CallbackErrorEndsTheWaitAtOnce) {
  testing::EmulatedDevice emulated;
  int calls = 0;
  const std::expected<void, DriverError> result = emulated.dev().wait_mark_poll(
      HSP_SYNC_CONTROL_A, 1, 10s, DEFAULT_POLL_INTERVAL,
      [&calls](const Device&) -> std::expected<void, DriverError> {
        ++calls;
        return std::unexpected(DriverError::invalid("card reported an error"));
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DriverError::invalid("card reported an error"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(emulated.card->trace().count_reads(HSP_SYNC_CONTROL_A), 1u);
}

// With a 3 ms limit and a 1 ms interval the reads fall at 0, 1, 2 and 3 ms. The callback runs
// after each, and the deadline, checked after the callback, is reached only at 3 ms, so four times
// are recorded.
TEST(WaitMarkPoll, SleepsTheIntervalBetweenReads) {
  testing::EmulatedDevice emulated;
  std::vector<std::chrono::nanoseconds> times;
  tav_emulator::Card& card = *emulated.card;
  auto poll = [&](const Device&) -> std::expected<void, DriverError> {
    times.push_back(card.now());
    return {};
  };
  const std::expected<void, DriverError> result =
      emulated.dev().wait_mark_poll(HSP_SYNC_CONTROL_A, 1, 3ms, 1ms, poll);
  ASSERT_FALSE(result);
  EXPECT_EQ(times, (std::vector<std::chrono::nanoseconds>{0ms, 1ms, 2ms, 3ms}));
}

// wait_mark is not limited to the HSP registers: any 4-byte aligned offset is read. A misaligned
// one such as 0x3031 is refused before any read or callback.
TEST(WaitMark, AcceptsAnyRegisterButRefusesABadOffset) {
  testing::EmulatedDevice emulated;
  emulated.card->set_reg(0x7FFFC, 0x11);
  EXPECT_TRUE(emulated.dev().wait_mark(0x7FFFC, 0x11, 0s));
  emulated.card->trace().clear();
  int polls = 0;
  const std::expected<void, DriverError> result = emulated.dev().wait_mark_with(
      0x3031, 0, 1s, [&polls](const Device&) -> std::expected<void, DriverError> {
        ++polls;
        return {};
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DriverError::invalid("configuration offset 0x3031"));
  EXPECT_EQ(polls, 0);
  EXPECT_TRUE(emulated.card->trace().accesses().empty());
}

}  // namespace
}  // namespace tav_driver
