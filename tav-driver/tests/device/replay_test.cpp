// Configuration image replay against the emulated card: rejections, the
// write/read-back sequence, discarded HSP records and the closing clear.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emulated_device.hpp"
#include "tav_driver/configuration_image.hpp"
#include "tav_driver/device.hpp"
#include "tav_emulator/trace.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {
namespace {

using tav_emulator::Access;
using tav_fixtures::ConfigWrite;
using tav_fixtures::encode_config_image;

// The first member true marks a write, matching the write-then-read trace in the offset test.
Access write(std::uint32_t offset, std::uint32_t value) { return {true, offset, value}; }
Access read(std::uint32_t offset, std::uint32_t value) { return {false, offset, value}; }

// Replay ends by writing 0 to each HSP register and reading it back, A before B.
std::vector<Access> clear_accesses() {
  return {write(HSP_SYNC_CONTROL_A, 0), read(HSP_SYNC_CONTROL_A, 0), write(HSP_SYNC_CONTROL_B, 0),
          read(HSP_SYNC_CONTROL_B, 0)};
}

std::vector<std::uint8_t> image_of(std::vector<ConfigWrite> writes) {
  return encode_config_image(writes);
}

// Bytes are taken least significant first, at any offset with four bytes left.
TEST(ReadU32, DecodesLittleEndianAndRefusesShortReads) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(read_u32(bytes, 0), 0x04030201u);
  const std::vector<std::uint8_t> longer = {0xFF, 0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(read_u32(longer, 1), 0x84030201u);
  // In a 4-byte buffer, offset 1 leaves only 3 bytes, and 4 and 5 are at or past the end. SIZE_MAX
  // - 1 makes offset + 4 wrap to 2, which a check by addition would pass.
  for (std::size_t offset : {std::size_t{1}, std::size_t{4}, std::size_t{5}, SIZE_MAX - 1}) {
    const std::expected<std::uint32_t, DriverError> value = read_u32(bytes, offset);
    ASSERT_FALSE(value) << offset;
    EXPECT_EQ(value.error(), DriverError::invalid("truncated data"));
  }
  EXPECT_FALSE(read_u32({}, 0));
}

// The layout is a 7-byte magic, a zero eighth byte and a little-endian u32 record count, 12 bytes
// in all. Then each record is offset then value, as two little-endian u32s. Two records give 12 +
// 16 = 28 bytes.
TEST(ConfigImageFixture, EncodesHeaderAndLittleEndianRecords) {
  const std::vector<std::uint8_t> image = image_of({{0x302C, 0x01020304}, {0x7FFFC, 0xA0B0C0D0}});
  const std::vector<std::uint8_t> expected = {
      'T', 'A', 'V',  'C',  'F',  'G',  '1',  0,    2,    0, 0,    0,    0x2C, 0x30,
      0,   0,   0x04, 0x03, 0x02, 0x01, 0xFC, 0xFF, 0x07, 0, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(image, expected);
  EXPECT_EQ(image_of({}).size(), CONFIG_IMAGE_HEADER_SIZE);
}

struct Rejected {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string message;
  bool announced;  // the INFO event precedes the size check only
};

TEST(Replay, RejectsBadImagesBeforeWritingAnything) {
  // The one-record image is 12 + 8 = 20 bytes; each bad image below is a small edit of it or of
  // the empty image.
  std::vector<std::uint8_t> valid = image_of({{0x1000, 1}});
  std::vector<std::uint8_t> eleven(valid.begin(), valid.begin() + 11);
  std::vector<std::uint8_t> eighth_byte = valid;
  // Index 7 is the zero byte after the magic.
  eighth_byte[7] = '!';
  std::vector<std::uint8_t> bad_magic = valid;
  bad_magic[0] = 't';
  std::vector<std::uint8_t> one_more = valid;
  one_more.push_back(0);
  std::vector<std::uint8_t> one_less(valid.begin(), valid.end() - 1);
  // A count whose byte size wraps in 32 bits: 12 + 8 * 0x20000000 = 12 mod 2^32.
  std::vector<std::uint8_t> wrapping = image_of({});
  wrapping[11] = 0x20;
  std::vector<std::uint8_t> huge = image_of({});
  // A count of 0xFFFFFFFF asks for 12 + 8 * 0xFFFFFFFF bytes, far beyond the 12 supplied.
  huge[8] = huge[9] = huge[10] = huge[11] = 0xFF;

  // The first four fail the header check; the last four pass it and fail only the size check,
  // which runs after the INFO event.
  const std::vector<Rejected> cases = {
      {"empty", {}, "bad configuration image", false},
      {"eleven bytes", eleven, "bad configuration image", false},
      {"non-zero eighth byte", eighth_byte, "bad configuration image", false},
      {"wrong magic", bad_magic, "bad configuration image", false},
      {"one byte more", one_more, "bad configuration image size", true},
      {"one byte less", one_less, "bad configuration image size", true},
      {"count wrapping 32 bits", wrapping, "bad configuration image size", true},
      {"count 0xFFFFFFFF", huge, "bad configuration image size", true},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.name);
    tav_log::ScopedCapture log;
    testing::EmulatedDevice emulated;
    const std::expected<void, DriverError> result = emulated.dev().replay_configuration(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DriverError::invalid(c.message));
    // No register access and no discard event: every rejection happens before the first record is
    // written and before the HSP clear.
    EXPECT_TRUE(emulated.card->trace().accesses().empty());
    EXPECT_EQ(log.with_message("replaying device configuration").size(), c.announced ? 1u : 0u);
    EXPECT_TRUE(log.with_message("discarded captured HSP protocol writes").empty());
  }
}

TEST(Replay, WritesRecordsInOrderReadingCcsrBackAfterEach) {
  tav_log::ScopedCapture log;
  testing::EmulatedDevice emulated;
  // CCSR is preset to 0xC0, so each read of 0xC0 in the trace is the CCSR read-back, not a read of
  // the record's register.
  emulated.card->set_reg(CCSR_REGISTER, 0xC0);
  // A repeated offset, offset 0 and the window's last word are all replayed in image order, with
  // none merged or reordered.
  const std::vector<std::uint8_t> image =
      image_of({{0x1000, 0xAABBCCDD}, {0x7FFFC, 2}, {0x1000, 3}, {0, 4}});
  ASSERT_TRUE(emulated.dev().replay_configuration(image));

  std::vector<Access> expected = {write(0x1000, 0xAABBCCDD),
                                  read(CCSR_REGISTER, 0xC0),
                                  write(0x7FFFC, 2),
                                  read(CCSR_REGISTER, 0xC0),
                                  write(0x1000, 3),
                                  read(CCSR_REGISTER, 0xC0),
                                  write(0, 4),
                                  read(CCSR_REGISTER, 0xC0)};
  for (const Access& access : clear_accesses()) expected.push_back(access);
  EXPECT_EQ(emulated.card->trace().accesses(), expected);

  const auto started = log.with_message("replaying device configuration");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, tav_log::Level::Info);
  // The INFO event's register_writes is the record count in the image, 4 here.
  EXPECT_EQ(started[0].fields,
            (std::vector<tav_log::Field>{tav_log::number("register_writes", 4)}));
  const auto discarded = log.with_message("discarded captured HSP protocol writes");
  // The discard event is logged at DEBUG even when nothing was skipped, with a count of 0.
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].level, tav_log::Level::Debug);
  EXPECT_EQ(discarded[0].fields,
            (std::vector<tav_log::Field>{tav_log::number("skipped_host_sync_writes", 0)}));
}

TEST(Replay, EmptyImageOnlyClearsTheHspRegisters) {
  tav_log::ScopedCapture log;
  testing::EmulatedDevice emulated;
  // With zero records the trace holds only the clear, and the discard event still appears.
  ASSERT_TRUE(emulated.dev().replay_configuration(image_of({})));
  EXPECT_EQ(emulated.card->trace().accesses(), clear_accesses());
  const auto discarded = log.with_message("discarded captured HSP protocol writes");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].field("skipped_host_sync_writes")->number, 0u);
}

TEST(Replay, DiscardsCapturedHspWrites) {
  tav_log::ScopedCapture log;
  testing::EmulatedDevice emulated;
  // Every record targets an HSP register, including the nonzero 0x12345, and none reaches the
  // card. All four are counted as skipped.
  const std::vector<std::uint8_t> image = image_of({{HSP_SYNC_CONTROL_A, 1},
                                                    {HSP_SYNC_CONTROL_B, 1},
                                                    {HSP_SYNC_CONTROL_A, 0x12345},
                                                    {HSP_SYNC_CONTROL_B, 0}});
  ASSERT_TRUE(emulated.dev().replay_configuration(image));
  EXPECT_EQ(emulated.card->trace().accesses(), clear_accesses());
  EXPECT_EQ(log.with_message("discarded captured HSP protocol writes")
                .at(0)
                .field("skipped_host_sync_writes")
                ->number,
            4u);
}

TEST(Replay, DefaultFixtureImageReplaysItsOrdinaryWritesOnly) {
  tav_log::ScopedCapture log;
  testing::EmulatedDevice emulated;
  ASSERT_TRUE(emulated.dev().replay_configuration(tav_fixtures::r340_init_image()));
  std::vector<Access> expected;
  std::uint64_t hsp = 0;
  // The expected trace is rebuilt from the fixture's records, skipping the two HSP offsets. Each
  // other record is followed by a CCSR read, which returns 0 on a default card.
  for (const ConfigWrite& w : tav_fixtures::r340_init_writes()) {
    if (w.offset == HSP_SYNC_CONTROL_A || w.offset == HSP_SYNC_CONTROL_B) {
      ++hsp;
      continue;
    }
    expected.push_back(write(w.offset, w.value));
    expected.push_back(read(CCSR_REGISTER, 0));
  }
  for (const Access& access : clear_accesses()) expected.push_back(access);
  // The fixture must contain HSP records, or this test would not exercise discarding.
  EXPECT_GT(hsp, 0u);
  EXPECT_EQ(emulated.card->trace().accesses(), expected);
  EXPECT_EQ(log.with_message("discarded captured HSP protocol writes")
                .at(0)
                .field("skipped_host_sync_writes")
                ->number,
            hsp);
}

TEST(Replay, BadRecordOffsetStopsAfterEarlierWritesWithoutClearing) {
  // The bad offsets are past the window, misaligned, and wrapping when 4 is added in 32 bits.
  for (std::uint32_t offset : {0x80000u, 0x1002u, 0xFFFFFFFCu}) {
    testing::EmulatedDevice emulated;
    const std::vector<std::uint8_t> image = image_of({{0x1000, 1}, {offset, 2}, {0x1004, 3}});
    const std::expected<void, DriverError> result = emulated.dev().replay_configuration(image);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
    // The first record is written and read back; the bad one, the third record and the clear never
    // reach the card.
    EXPECT_EQ(emulated.card->trace().accesses(),
              (std::vector<Access>{write(0x1000, 1), read(CCSR_REGISTER, 0)}));
    EXPECT_FALSE(emulated.card->faulted()) << emulated.card->fault_reason();
  }
}

TEST(ClearHostSyncMarks, IgnoresTheUpperHalf) {
  tav_emulator::Settings settings;
  // A stuck value of 0x10000 has only upper-half bits set; the clear still succeeds, so only the
  // low 16 bits are compared with zero.
  settings.stuck_registers.push_back({HSP_SYNC_CONTROL_A, 0x10000});
  testing::EmulatedDevice emulated(settings);
  ASSERT_TRUE(emulated.dev().clear_host_sync_marks());
  EXPECT_EQ(emulated.card->trace().accesses(),
            (std::vector<Access>{write(HSP_SYNC_CONTROL_A, 0), read(HSP_SYNC_CONTROL_A, 0x10000),
                                 write(HSP_SYNC_CONTROL_B, 0), read(HSP_SYNC_CONTROL_B, 0)}));
}

TEST(ClearHostSyncMarks, RegisterThatDoesNotClearFailsTheReplay) {
  struct Case {
    std::uint32_t stuck;
    std::uint32_t value;
    std::string message;
    std::vector<Access> accesses;
  };
  // A stuck at 1 fails on its own read, so B is never touched. For 0xFFFFFFFF the message reports
  // the low half, 65535. B stuck at 0x00070002 fails after A clears and reports 2.
  const std::vector<Case> cases = {
      {HSP_SYNC_CONTROL_A,
       0x0001,
       "HSP register 0x302c did not clear: observed 1",
       {write(HSP_SYNC_CONTROL_A, 0), read(HSP_SYNC_CONTROL_A, 1)}},
      {HSP_SYNC_CONTROL_A,
       0xFFFFFFFF,
       "HSP register 0x302c did not clear: observed 65535",
       {write(HSP_SYNC_CONTROL_A, 0), read(HSP_SYNC_CONTROL_A, 0xFFFFFFFF)}},
      {HSP_SYNC_CONTROL_B, 0x00070002, "HSP register 0x3030 did not clear: observed 2",
       clear_accesses()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tav_emulator::Settings settings;
    settings.stuck_registers.push_back({c.stuck, c.value});
    tav_log::ScopedCapture log;
    testing::EmulatedDevice emulated(settings);
    const std::expected<void, DriverError> result =
        emulated.dev().replay_configuration(image_of({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DriverError::invalid(c.message));
    std::vector<Access> expected = c.accesses;
    // The shared clear trace reads B back as 0, so its last entry is replaced with the stuck
    // value.
    if (c.stuck == HSP_SYNC_CONTROL_B) expected.back() = read(HSP_SYNC_CONTROL_B, c.value);
    EXPECT_EQ(emulated.card->trace().accesses(), expected);
    // A failed clear logs no discard event, so that event only follows a clear that succeeds.
    EXPECT_TRUE(log.with_message("discarded captured HSP protocol writes").empty());
  }
}

}  // namespace
}  // namespace tav_driver
