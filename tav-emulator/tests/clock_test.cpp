// The card's clock and what a long wait costs on virtual time.
#include <gtest/gtest.h>

#include <chrono>

#include "card_fixture.hpp"

namespace tav_emulator {
namespace {

using namespace std::chrono_literals;

TEST(Clock, VirtualTimeMovesOnlyBySleeping) {
  Clock clock(ClockMode::Virtual);
  EXPECT_EQ(clock.now(), 0ns);
  clock.sleep(10s);
  EXPECT_EQ(clock.now(), 10s);
  clock.sleep(-5ns);
  clock.advance(1us);
  EXPECT_EQ(clock.now(), 10s + 1us);
}

TEST(Clock, RealTimeIsMonotonicAndAdvanceDoesNothing) {
  Clock clock(ClockMode::Real);
  const auto a = clock.now();
  clock.advance(1h);
  const auto b = clock.now();
  EXPECT_LE(a, b);
  EXPECT_LT(b, 1h);
}

// A host polling a mark the card never clears, every 100 µs for 10 s, as
// the loader and session waits do: every poll is a traced read.
TEST(Clock, TenSecondPollOnVirtualTimeCountsEveryRead) {
  Settings settings;
  settings.stuck_marks = {{HSP_SYNC_B, std::nullopt, std::nullopt}};
  testing::OpenCard c(settings);
  c.store(HSP_SYNC_B, 1);
  c.card.trace().clear();
  const auto deadline = c.card.now() + 10s;
  std::size_t reads = 0;
  for (;;) {
    ++reads;
    if ((c.load(HSP_SYNC_B) & 0xFFFF) == 0) break;
    if (c.card.now() >= deadline) break;
    c.card.sleep(100us);
  }
  EXPECT_EQ(reads, 100'001u);
  EXPECT_EQ(c.card.trace().count_reads(HSP_SYNC_B), 100'001u);
  EXPECT_EQ(c.card.now(), 10s);
}

}  // namespace
}  // namespace tav_emulator
