// The emulated host driven from several threads at once: cards driven from
// threads of their own keep their own state, and threads contending for one
// card get one owner. Run under ThreadSanitizer in CI.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../host_fixture.hpp"
#include "tav_emulator/emulated_host.hpp"

namespace tav_emulator {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::make_host;
using testing::open_and_map;
using testing::Opened;

// Four threads each lock their own card and write and read one register for a thousand rounds.
// Each card must end up with only its own writes.
TEST(EmulatedHostThreads, CardsDrivenAtOnceKeepTheirOwnState) {
  constexpr std::size_t CARDS = 4;
  constexpr std::uint32_t ROUNDS = 1000;
  EmulatedHost host = make_host("cards=4");
  // All threads finish opening, mapping and locking before any of them starts writing, so the
  // rounds overlap.
  std::latch start(CARDS);
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> mismatches(CARDS, 0);
  for (std::size_t i = 0; i < CARDS; ++i) {
    threads.emplace_back([&, i] {
      const Opened o = open_and_map(host, "/dev/tav" + std::to_string(i));
      if (o.window == nullptr || host.lock(o.fd) != 0) return;
      start.arrive_and_wait();
      for (std::uint32_t round = 0; round < ROUNDS; ++round) {
        // The card index goes in the top byte and the round in the low bits. Card 2, round 5,
        // gives 0x02000005.
        const std::uint32_t value = static_cast<std::uint32_t>(i) << 24 | round;
        // Offset 0x200 divided by 4 indexes the window, and it is the same register that
        // reg(0x200) reads below.
        host.store32(o.window + 0x200 / 4, value);
        if (host.load32(o.window + 0x200 / 4) != value) ++mismatches[i];
        host.sleep(1us);
        // A listing reads every card's holder while the others work.
        if (round % 64 == 0) (void)host.served_cards();
      }
      (void)host.close(o.fd);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < CARDS; ++i) {
    EXPECT_EQ(mismatches[i], 0u) << i;
    // Each card's trace counts only its own thread's thousand writes.
    EXPECT_EQ(host.card(i).trace().total_writes(), ROUNDS) << i;
    // The register holds the last round's value: for card 1, 0x01000000 | 999.
    EXPECT_EQ(host.card(i).reg(0x200), static_cast<std::uint32_t>(i) << 24 | (ROUNDS - 1)) << i;
    EXPECT_FALSE(host.card(i).faulted()) << host.card(i).fault_reason();
  }
  // The clock is shared by the whole host, so the four threads' 1us sleeps add up to 4000us.
  EXPECT_EQ(host.now(), CARDS * ROUNDS * 1us);
}

// In every round four threads race to open and lock card 1, and exactly one of them may win.
TEST(EmulatedHostThreads, ThreadsContendingForOneCardGetOneOwner) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 50;
  EmulatedHost host = make_host("cards=2");
  for (int round = 0; round < ROUNDS; ++round) {
    std::latch start(THREADS);
    std::latch done(THREADS);
    std::vector<int> results(THREADS, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const int fd = host.open("/dev/tav1", O_RDWR);
        if (fd >= 0) results[t] = error_of(host.lock(fd));
        // No thread closes until every thread has tried the lock, so a loser cannot take the lock
        // after the winner lets go.
        done.arrive_and_wait();  // every lock is asked before any closes
        if (fd >= 0) (void)host.close(fd);
      });
    }
    for (std::thread& t : threads) t.join();
    int owners = 0;
    for (int r : results) {
      if (r == 0) {
        ++owners;
      } else {
        // Each losing lock fails with EWOULDBLOCK rather than waiting.
        EXPECT_EQ(r, EWOULDBLOCK) << "round " << round;
      }
    }
    ASSERT_EQ(owners, 1) << "round " << round;
    ASSERT_EQ(host.card(1).open_descriptors(), 0u);
    // Once all descriptors are closed, card 1 has no holder left for the next round.
    ASSERT_FALSE(host.served_cards()->at(1).holder.has_value());
  }
  // Card 0 was never touched, so its trace stays empty.
  EXPECT_EQ(host.card(0).trace().entries().size(), 0u);
}

}  // namespace
}  // namespace tav_emulator
