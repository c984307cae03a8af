// Device::initialize_tile_memory and Device::wait_autoloader against the
// emulated autoloader: argument checks, the exact register sequence, and the
// 2-second limits on the card's virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "emulated_card.hpp"
#include "tav_driver/loader_registers.hpp"

namespace tav_driver {
namespace {

using tav_emulator::Access;
using testing::LoaderCard;

std::vector<std::uint8_t> prefix_of(std::size_t size) {
  std::vector<std::uint8_t> prefix(size);
  for (std::size_t i = 0; i < size; ++i) prefix[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return prefix;
}

tav_emulator::Settings busy_autoloader() {
  tav_emulator::Settings settings;
  settings.autoloader_busy = true;
  return settings;
}

tav_emulator::LoaderModelOptions delayed(std::chrono::nanoseconds delay) {
  tav_emulator::LoaderModelOptions options;
  options.autoloader_delay = delay;
  return options;
}

TEST(InitializeTileMemory, BadArgumentsTouchNoRegister) {
  struct Case {
    std::size_t tiles;
    std::size_t prefix;
  };
  for (const Case c : {Case{0, 1024}, Case{2049, 1024}, Case{64, 0}, Case{64, 1000}, Case{64, 1536},
                       Case{64, 5120}, Case{0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, " << c.prefix << " bytes");
    LoaderCard card;
    const auto result = card.dev().initialize_tile_memory(c.tiles, prefix_of(c.prefix));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "invalid device data: invalid autoloader memory initialization");
    EXPECT_TRUE(card.card->trace().accesses().empty());
  }
}

// The accesses of one initialisation up to and including the given
// autoloader waits, each wait shown as one read that saw the busy bit
// clear (the emulated autoloader's earlier busy reads are dropped by
// collapse_waits below).
std::vector<Access> expected_sequence(std::size_t tiles, const std::vector<std::uint8_t>& prefix) {
  const auto kib = static_cast<std::uint32_t>(prefix.size() / 1024);
  std::vector<Access> out;
  out.push_back({true, AUTOLOADER_CONTROL, 0});
  for (std::size_t i = 0; i < prefix.size() / 4; ++i) {
    const std::uint32_t word = prefix[4 * i] | prefix[4 * i + 1] << 8 | prefix[4 * i + 2] << 16 |
                               static_cast<std::uint32_t>(prefix[4 * i + 3]) << 24;
    out.push_back({true, AUTOLOADER_DATA, word});
    if (i % 32 == 31) out.push_back({false, AUTOLOADER_CONTROL, 0});
  }
  out.push_back({true, AUTOLOADER_ZONE, 0x2000000 | kib << 10});
  out.push_back({true, AUTOLOADER_CONTROL, 0x10013F});
  out.push_back({false, AUTOLOADER_CONTROL, 0x10003F});
  out.push_back({true, AUTOLOADER_ZONE, 0x209C000 | kib});
  const std::uint32_t command = static_cast<std::uint32_t>(tiles - 1) << 9 | 0x13F;
  out.push_back({true, AUTOLOADER_CONTROL, command});
  out.push_back({false, AUTOLOADER_CONTROL, command & ~0x100u});
  return out;
}

// Drops every read of the control register that still showed the busy bit,
// so each wait leaves only its final read; returns how many were dropped.
std::size_t collapse_waits(std::vector<Access>& accesses) {
  const auto before = accesses.size();
  std::erase_if(accesses, [](const Access& a) {
    return !a.write && a.offset == AUTOLOADER_CONTROL && (a.value & 0x100) != 0;
  });
  return before - accesses.size();
}

TEST(InitializeTileMemory, RegisterSequenceForEveryPrefixLength) {
  struct Case {
    std::size_t tiles;
    std::size_t prefix;
  };
  for (const Case c : {Case{1, 1024}, Case{64, 2048}, Case{1472, 3072}, Case{2048, 4096}}) {
    SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, " << c.prefix << " bytes");
    LoaderCard card;
    const std::vector<std::uint8_t> prefix = prefix_of(c.prefix);
    const auto result = card.dev().initialize_tile_memory(c.tiles, prefix);
    ASSERT_TRUE(result) << result.error().debug();
    std::vector<Access> accesses = card.card->trace().accesses();
    // The emulated autoloader stays busy for 250 us, so each wait polls
    // more than once.
    EXPECT_GE(collapse_waits(accesses), 2u);
    EXPECT_EQ(accesses, expected_sequence(c.tiles, prefix));
    EXPECT_EQ(card.model().bootloader(), prefix);
    EXPECT_EQ(card.model().initialized_tiles(), c.tiles);
    EXPECT_EQ(card.card->fault_reason(), "");
  }
}

TEST(InitializeTileMemory, PrefixWordsAreLittleEndian) {
  LoaderCard card;
  std::vector<std::uint8_t> prefix(1024, 0);
  prefix[0] = 0x11;
  prefix[1] = 0x22;
  prefix[2] = 0x33;
  prefix[3] = 0x44;
  ASSERT_TRUE(card.dev().initialize_tile_memory(64, prefix));
  const std::vector<std::uint32_t> data = card.card->trace().writes_to(AUTOLOADER_DATA);
  ASSERT_EQ(data.size(), 256u);
  EXPECT_EQ(data[0], 0x44332211u);
  EXPECT_EQ(card.model().prefix_words().front(), 0x44332211u);
}

TEST(InitializeTileMemory, AutoloaderThatStaysBusyTimesOutBeforeTheSecondOperation) {
  LoaderCard card(busy_autoloader());
  const auto start = card.card->clock().now();
  const auto result = card.dev().initialize_tile_memory(64, prefix_of(1024));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "device timeout: hardware autoloader");
  EXPECT_GE(card.card->clock().now() - start, std::chrono::seconds(2));
  EXPECT_LT(card.card->clock().now() - start, std::chrono::milliseconds(2001));
  // Only the prefix operation was described and started.
  EXPECT_EQ(card.card->trace().writes_to(AUTOLOADER_ZONE), (std::vector<std::uint32_t>{0x2000400}));
  EXPECT_EQ(card.card->trace().writes_to(AUTOLOADER_CONTROL).back(), 0x10013Fu);
  EXPECT_EQ(card.model().initialized_tiles(), 0u);
}

TEST(InitializeTileMemory, SlowAutoloaderWithinTheLimitSucceeds) {
  LoaderCard card;
  card.model().set_options(delayed(std::chrono::milliseconds(1900)));
  ASSERT_TRUE(card.dev().initialize_tile_memory(128, prefix_of(2048)));
  EXPECT_EQ(card.model().initialized_tiles(), 128u);

  LoaderCard slow;
  slow.model().set_options(delayed(std::chrono::milliseconds(2100)));
  const auto result = slow.dev().initialize_tile_memory(128, prefix_of(2048));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "device timeout: hardware autoloader");
}

TEST(WaitAutoloader, ReadsOnceMoreAfterTheDeadline) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::size_t reads;
  };
  // Polls every 100 us on virtual time: reads at 0, 100, ... us, the last
  // one at or after the deadline.
  for (const Case c :
       {Case{std::chrono::nanoseconds(0), 1}, Case{std::chrono::microseconds(50), 2},
        Case{std::chrono::milliseconds(1), 11}, Case{std::chrono::seconds(2), 20001}}) {
    SCOPED_TRACE(c.timeout.count());
    LoaderCard card(busy_autoloader());
    card.card->set_reg(AUTOLOADER_CONTROL, 0x100);
    const auto result = card.dev().wait_autoloader(c.timeout);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "device timeout: hardware autoloader");
    EXPECT_EQ(card.card->trace().count_reads(AUTOLOADER_CONTROL), c.reads);
  }
}

TEST(WaitAutoloader, IdleAutoloaderIsReadOnce) {
  LoaderCard card;
  card.card->set_reg(AUTOLOADER_CONTROL, 0xFFFFFEFF);  // every bit but the busy bit
  ASSERT_TRUE(card.dev().wait_autoloader(std::chrono::nanoseconds(0)));
  EXPECT_EQ(card.card->trace().count_reads(AUTOLOADER_CONTROL), 1u);
  EXPECT_EQ(card.card->clock().now(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace tav_driver
