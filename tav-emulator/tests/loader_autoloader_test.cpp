// The emulated autoloader: the captured prefix, the busy bit and its delay,
// tile memory initialisation, and every command it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "loader_test_card.hpp"

namespace tav_emulator {
namespace {

using namespace testing;

// Drives the emulated autoloader through its control, zone and data registers and checks what the
// loader model records: the streamed prefix, how long the busy bit stays set, which tiles receive
// the bootloader, and the fault reason for each refused sequence. Every test builds a fresh
// LoaderTestCard, so no state carries from one case to the next. words(count) makes distinct
// prefix words: word i is 0x01020304 times i + 1, wrapping modulo 2^32. So word 0 is 0x01020304,
// and its little-endian bytes run 04 03 02 01, which the bootloader checks below rely on.
std::vector<std::uint32_t> words(std::size_t count) {
  std::vector<std::uint32_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = 0x01020304u * static_cast<std::uint32_t>(i + 1);
  return out;
}

TEST(Autoloader, CapturesThePrefixAndInitialisesTiles) {
  LoaderTestCard t;
  // 512 words are 2048 bytes. This matches the zone 0x2000800, which is 0x2000000 | 2 << 10, the
  // form initialize uses for a 2 KiB prefix.
  const std::vector<std::uint32_t> prefix = words(512);
  t.stream_prefix(prefix);
  t.open.store(ZONE, 0x2000800);
  t.open.store(CONTROL, 0x10013F);
  EXPECT_EQ(t.open.load(CONTROL) & 0x100, 0x100u);  // busy at once
  ASSERT_TRUE(t.wait_idle());
  // 0x209C002 is 0x209C000 | 2, the tile zone after a 2 KiB prefix. The command carries tiles - 1
  // from bit 9 up, so 1471 << 9 asks for 1472 tiles.
  t.open.store(ZONE, 0x209C002);
  t.open.store(CONTROL, 1471u << 9 | 0x13F);
  ASSERT_TRUE(t.wait_idle());
  EXPECT_EQ(t.card().fault_reason(), "");
  EXPECT_EQ(t.model->prefix_words(), prefix);
  EXPECT_EQ(t.model->initialized_tiles(), 1472u);
  // One prefix load and one tile initialisation.
  EXPECT_EQ(t.model->autoloader_operations(), 2u);
  ASSERT_EQ(t.model->bootloader().size(), 2048u);
  // Words become little-endian bytes.
  EXPECT_EQ(t.model->bootloader()[0], 0x04);
  EXPECT_EQ(t.model->bootloader()[3], 0x01);
  // Every initialised tile holds the bootloader at 0x4C000; others nothing.
  EXPECT_EQ(t.model->read_tile_memory(1471, 0x4C000, 2048), t.model->bootloader());
  // Tile 1472 is one past the last initialised tile (0..1471), so its memory reads as zeros.
  EXPECT_EQ(t.model->read_tile_memory(1472, 0x4C000, 16), std::vector<std::uint8_t>(16, 0));
}

TEST(Autoloader, BusyBitClearsAfterTheConfiguredDelay) {
  // Zero, one millisecond and one and a half seconds of virtual time; each delay needs a fresh
  // card built with it.
  for (const auto delay : {std::chrono::microseconds(0), std::chrono::microseconds(1000),
                           std::chrono::microseconds(1500000)}) {
    SCOPED_TRACE(delay.count());
    LoaderTestCard t({}, model_options(true, true, delay));
    t.stream_prefix(words(256));
    t.open.store(ZONE, 0x2000400);
    const auto start = t.card().clock().now();
    t.open.store(CONTROL, 0x10013F);
    ASSERT_TRUE(t.wait_idle());
    const auto took = t.card().clock().now() - start;
    EXPECT_GE(took, delay);
    // wait_idle polls every 100 us, so the busy bit must clear within one poll step after the
    // delay.
    EXPECT_LT(took, delay + std::chrono::microseconds(100));
  }
}

TEST(Autoloader, StaysBusyWhenTheCardIsToldSo) {
  Settings settings;
  settings.autoloader_busy = true;
  LoaderTestCard t(settings);
  t.stream_prefix(words(256));
  t.open.store(ZONE, 0x2000400);
  t.open.store(CONTROL, 0x10013F);
  // The card must stay busy without faulting through all 30000 polls, 100 us apart.
  EXPECT_FALSE(t.wait_idle(30000));  // three virtual seconds
  EXPECT_FALSE(t.card().faulted());
}

TEST(Autoloader, RefusedSequences) {
  struct Case {
    const char* name;
    std::function<void(LoaderTestCard&)> steps;
    std::string reason;
  };
  const auto prefix_op = [](LoaderTestCard& t) {
    t.stream_prefix(words(256));
    t.open.store(ZONE, 0x2000400);
    t.open.store(CONTROL, 0x10013F);
  };
  const std::vector<Case> cases = {
      {"data without a reset", [](LoaderTestCard& t) { t.open.store(DATA, 1); },
       "prefix data without a reset"},
      {"no status reads while streaming",
       [](LoaderTestCard& t) {
         // CONTROL 0 is the reset that stream_prefix also begins with; without it, as in the case
         // above, data is refused.
         t.open.store(CONTROL, 0);
         // stream_prefix reads the status after every 32nd word; here 33 words go in with no read
         // at all.
         for (int i = 0; i < 33; ++i) t.open.store(DATA, 1);
       },
       "prefix FIFO overrun"},
      {"prefix longer than 4 KiB", [](LoaderTestCard& t) { t.stream_prefix(words(1025)); },
       "prefix longer than 4096 bytes"},
      {"prefix not whole KiB",
       [](LoaderTestCard& t) {
         // 250 words are 1000 bytes, not a whole number of KiB.
         t.stream_prefix(words(250));
         t.open.store(ZONE, 0x2000400);
         t.open.store(CONTROL, 0x10013F);
       },
       "prefix of 1000 bytes is not 1 to 4 whole KiB"},
      {"zone of another size",
       [](LoaderTestCard& t) {
         t.stream_prefix(words(256));
         // 0x2000800 names a 2 KiB prefix while 256 words are 1 KiB.
         t.open.store(ZONE, 0x2000800);
         t.open.store(CONTROL, 0x10013F);
       },
       "zone 0x2000800 does not describe a 1 KiB prefix"},
      {"wrong load pointer",
       [](LoaderTestCard& t) {
         t.stream_prefix(words(256));
         t.open.store(ZONE, 0x2000400);
         // Differs from 0x10013F only in bit 0x20, which the model reports as load pointer 0x1f.
         t.open.store(CONTROL, 0x10011F);
       },
       "load pointer 0x1f"},
      {"tiles without a prefix",
       [](LoaderTestCard& t) {
         t.open.store(CONTROL, 0);
         t.open.store(ZONE, 0x209C001);
         // 63 << 9 | 0x13F is 0x7F3F, a 64-tile initialisation, sent right after the reset with no
         // prefix loaded.
         t.open.store(CONTROL, 63u << 9 | 0x13F);
       },
       "tile memory initialisation without a loaded prefix"},
      {"command while running",
       [prefix_op](LoaderTestCard& t) {
         // No wait_idle, so the tile command arrives while the prefix load is still busy.
         prefix_op(t);
         t.open.store(ZONE, 0x209C001);
         t.open.store(CONTROL, 63u << 9 | 0x13F);
       },
       "command 0x7f3f while an operation is running"},
      {"tile zone of another size",
       [prefix_op](LoaderTestCard& t) {
         prefix_op(t);
         ASSERT_TRUE(t.wait_idle());
         // 0x209C002 names a 2 KiB prefix, but the loaded one is 1 KiB.
         t.open.store(ZONE, 0x209C002);
         t.open.store(CONTROL, 63u << 9 | 0x13F);
       },
       "zone 0x209c002 does not describe tile memory after a 1 KiB prefix"},
      {"command without the busy bit", [](LoaderTestCard& t) { t.open.store(CONTROL, 0x200); },
       "unknown command 0x200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderTestCard t;
    c.steps(t);
    // Each reason is matched as a substring after "autoloader: ", so the fault text may carry more
    // detail.
    EXPECT_NE(t.card().fault_reason().find("autoloader: " + c.reason), std::string::npos)
        << t.card().fault_reason();
  }
}

TEST(Autoloader, ResetAbandonsARunningOperation) {
  LoaderTestCard t;
  t.stream_prefix(words(256));
  t.open.store(ZONE, 0x2000400);
  t.open.store(CONTROL, 0x10013F);
  // initialize begins with stream_prefix's CONTROL 0 reset while the first load is still busy. The
  // new sequence must then complete cleanly with 64 tiles.
  t.initialize(64);  // starts again with a reset
  EXPECT_EQ(t.card().fault_reason(), "");
  EXPECT_EQ(t.model->initialized_tiles(), 64u);
}

}  // namespace
}  // namespace tav_emulator
