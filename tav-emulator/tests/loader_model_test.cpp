// The loader model's load protocol: a correct load lands in tile memory,
// and every violation of the transport layout or the handshake is a card
// fault with a reason.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "loader_test_card.hpp"

namespace tav_emulator {
namespace {

using namespace testing;

// Exercises the loader model's load protocol through the test card. After the autoloader
// initialises tiles, the host lays out a batch in the attached transport and writes mark 1 to hand
// it over, repeating this until every tile is sent. It then fills the transport with 0xFF and
// writes mark 1 again as the execute sentinel, and ends with a final mark. A batch starts with a
// slot table of 8-byte entries (start offset, frame count), zero-padded up to 4096. Then come
// 1024-byte frames, each with a 16-byte header (index, tile, flags, reserved word), 992 payload
// bytes and a 16-byte 0xFF trailer. Any violation faults the card with a reason and leaves the
// mark unanswered.
TEST(LoaderModel, FullLoadLandsInTileMemory) {
  LoaderTestCard t;
  t.initialize(128);
  EXPECT_EQ(t.model->phase(), LoaderModel::Phase::Receiving);
  // 4096 bytes of slot table, the larger batch's 64 tiles of three 1024-byte frames, and 4096
  // spare bytes that must stay zero.
  t.attach_transport(4096 + 64 * 3 * 1024 + 4096);
  // Batch 0: single-frame tiles 0..63. Batch 1: tiles 64..127, three frames.
  t.lay_out_batch(0, 1);
  // A true result means the card checked the layout and answered the mark.
  ASSERT_TRUE(t.mark(1)) << t.card().fault_reason();
  t.lay_out_batch(64, 3);
  ASSERT_TRUE(t.mark(1)) << t.card().fault_reason();
  EXPECT_EQ(t.model->batches_received(), 2u);
  // An all-0xFF transport is the execute sentinel, accepted only once all 128 initialised tiles
  // have arrived.
  std::fill(t.transport.begin(), t.transport.end(), std::byte{0xFF});
  ASSERT_TRUE(t.mark(1)) << t.card().fault_reason();  // execute
  EXPECT_EQ(t.model->phase(), LoaderModel::Phase::Executing);
  // The mark after execution ends the load and is kept as final_mark.
  ASSERT_TRUE(t.mark(7)) << t.card().fault_reason();  // final
  EXPECT_EQ(t.model->phase(), LoaderModel::Phase::Done);
  EXPECT_EQ(t.model->final_mark(), 7u);
  EXPECT_EQ(t.card().fault_reason(), "");

  ASSERT_EQ(t.model->tiles_received().size(), 128u);
  EXPECT_EQ(t.model->tiles_received()[70], 70u);
  EXPECT_EQ(t.model->frames_received(70), 3u);
  EXPECT_EQ(t.model->frames_received(5), 1u);
  // A tile that was never loaded reports no frames.
  EXPECT_EQ(t.model->frames_received(500), 0u);
  // The read starts at 0x4C000 and spans 16 + 3 * 992 + 8 bytes: the header-sized start, three
  // payloads and eight bytes past them.
  const std::vector<std::uint8_t> memory = t.model->read_tile_memory(70, 0x4C000, 16 + 3 * 992 + 8);
  // The bootloader's first word, then the payload of frames 0..2, then zeros.
  EXPECT_EQ(memory[0], 0x00);
  // initialize makes the bootloader's word 0 0xB0070000, so its bytes read 00 00 07 B0.
  EXPECT_EQ(memory[3], 0xB0);
  for (std::uint32_t k = 0; k < 3; ++k) {
    // Sampling every 97th byte covers each payload without checking all 992.
    for (std::size_t j = 0; j < 992; j += 97) {
      EXPECT_EQ(memory[16 + k * 992 + j], LoaderTestCard::payload_byte(70, k, j));
    }
  }
  EXPECT_EQ(memory[16 + 3 * 992], 0);
  // Tile memory is sparse: a 1 KiB bootloader on each tile and the images.
  EXPECT_EQ(t.model->tile_memory().tile_count(), 128u);
  // Tiles 0..63 hold 16 + 992 = 1008 bytes, inside their 1024-byte bootloader, so each counts
  // 1024. Tiles 64..127 reach 16 + 2976 = 2992 bytes each.
  EXPECT_EQ(t.model->tile_memory().stored_bytes(), 64u * 1024 + 64u * (16 + 3 * 992));

  // Outside a load the register answers marks as usual.
  EXPECT_TRUE(t.mark(1));
  EXPECT_EQ(t.card().fault_reason(), "");
}

// One damage applied after lay_out_batch, with the text expected somewhere in the fault reason.
struct Violation {
  const char* name;
  std::function<void(LoaderTestCard&)> damage;  // applied to a correct batch
  std::string reason;                           // part of the fault reason
};

class BatchViolations : public ::testing::TestWithParam<Violation> {};

// Cases are named by their name field. In the damaged batch, slot 0 is tile 0 with frames at 4096,
// 5120 and 6144, and slot 1 starts at 7168. Table entries sit at 8 * slot, so 8 is slot 1's start
// offset and 63 * 8 + 4 is slot 63's frame count. Byte 600 lies past the 512-byte table.
INSTANTIATE_TEST_SUITE_P(
    Layout, BatchViolations,
    ::testing::Values(
        Violation{"FrameIndex", [](LoaderTestCard& t) { t.put32(4096 + 1024, 5); },
                  "slot 0 frame 1: index 5"},
        Violation{"FrameTile", [](LoaderTestCard& t) { t.put32(4096 + 2048 + 4, 99); },
                  "slot 0 frame 2: tile 99 in a frame of tile 0"},
        Violation{"LastFlagMissing", [](LoaderTestCard& t) { t.put32(4096 + 2 * 1024 + 8, 0); },
                  "slot 0 frame 2: flags 0x0, expected 0x8000000"},
        Violation{"LastFlagEarly", [](LoaderTestCard& t) { t.put32(4096 + 8, 0x08000000); },
                  "slot 0 frame 0: flags 0x8000000, expected 0x0"},
        Violation{"Reserved", [](LoaderTestCard& t) { t.put32(4096 + 12, 1); },
                  "slot 0 frame 0: reserved word 0x1"},
        Violation{"Trailer",
                  [](LoaderTestCard& t) { t.transport[4096 + 3 * 1024 + 1023] = std::byte{0}; },
                  "slot 1 frame 0: trailer is not sixteen 0xFF bytes"},
        Violation{"OffsetGap", [](LoaderTestCard& t) { t.put32(8, 4096 + 4 * 1024); },
                  "slot 1 starts at 8192, expected 7168"},
        Violation{"FirstOffset", [](LoaderTestCard& t) { t.put32(0, 4096 + 1024); },
                  "slot 0 starts at 5120, expected 4096"},
        Violation{"NoFrames", [](LoaderTestCard& t) { t.put32(63 * 8 + 4, 0); },
                  "slot 63 has 0 frames"},
        Violation{"TooManyFrames", [](LoaderTestCard& t) { t.put32(63 * 8 + 4, 644); },
                  "slot 63 has 644 frames"},
        Violation{"TablePadding", [](LoaderTestCard& t) { t.transport[600] = std::byte{1}; },
                  "slot table is not followed by zeros"},
        Violation{"StaleBytesAfterTheImages",
                  [](LoaderTestCard& t) { t.transport[t.transport.size() - 1] = std::byte{7}; },
                  "batch transport byte"},
        Violation{"TileTwice", [](LoaderTestCard& t) { t.put32(4096 + 3 * 1024 + 4, 0); },
                  "tile 0 was already loaded"},
        Violation{"NoSetupWrite", [](LoaderTestCard& t) { t.open.store(0x3044, 0); },
                  "register 0x3044 holding 0x0"},
        Violation{"Detached",
                  [](LoaderTestCard& t) { ASSERT_EQ(t.open.request(REQ_DETACH_BUFFER, 0), 0); },
                  "unattached slot 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Any single damage must fault the card before the first batch is counted.
TEST_P(BatchViolations, FaultTheCardAndLeaveTheMarkUnanswered) {
  LoaderTestCard t;
  t.initialize(64);
  // SMALL_TRANSPORT fits 64 single-frame tiles; 4 KiB more leaves room for slot 0's two extra
  // frames.
  t.attach_transport(SMALL_TRANSPORT + 4 * 1024);
  // Slot 0: tile 0 with three frames; slots 1..63: tiles 1..63, one frame.
  std::vector<std::uint32_t> tiles(64);
  std::vector<std::uint32_t> frames(64, 1);
  for (std::uint32_t s = 0; s < 64; ++s) tiles[s] = s;
  frames[0] = 3;
  t.lay_out_batch(tiles, frames);
  GetParam().damage(t);
  // The mark stays unanswered: the register does not read 0 again.
  EXPECT_FALSE(t.mark(1));
  EXPECT_TRUE(t.card().faulted());
  EXPECT_NE(t.card().fault_reason().find(GetParam().reason), std::string::npos)
      << t.card().fault_reason();
  EXPECT_EQ(t.model->batches_received(), 0u);
}

// Each case starts on a card with 128 initialised tiles, so two 64-tile batches are needed before
// the sentinel.
TEST(LoaderModel, HandshakeViolations) {
  struct Case {
    const char* name;
    std::function<void(LoaderTestCard&)> steps;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another mark while batches are expected",
       [](LoaderTestCard& t) { EXPECT_FALSE(t.mark(2)); },
       "load protocol: mark 2 while tile batches are expected"},
      {"sentinel before every tile arrived",
       [](LoaderTestCard& t) {
         t.lay_out_batch(0);
         EXPECT_TRUE(t.mark(1));
         std::fill(t.transport.begin(), t.transport.end(), std::byte{0xFF});
         // Only 64 of the 128 tiles have arrived, so the sentinel is refused.
         EXPECT_FALSE(t.mark(1));
       },
       "execute sentinel after 64 of 128 tiles"},
      {"sentinel with other bytes behind it",
       [](LoaderTestCard& t) {
         for (std::uint32_t first : {0u, 64u}) {
           t.lay_out_batch(first);
           EXPECT_TRUE(t.mark(1));
         }
         std::fill(t.transport.begin(), t.transport.end(), std::byte{0xFF});
         // One zero byte inside an otherwise all-0xFF transport spoils the sentinel.
         t.transport[50000] = std::byte{0};
         EXPECT_FALSE(t.mark(1));
       },
       "sentinel transport byte 50000 is 0x00"},
      {"more batches than initialised tiles",
       [](LoaderTestCard& t) {
         // The third batch would load tiles 128..191, past the 128 initialised.
         for (std::uint32_t first : {0u, 64u, 128u}) {
           t.lay_out_batch(first);
           (void)t.mark(1);
         }
       },
       "batch 2 goes beyond the 128 initialised tiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderTestCard t;
    t.initialize(128);
    t.attach_transport(SMALL_TRANSPORT);
    c.steps(t);
    EXPECT_NE(t.card().fault_reason().find(c.reason), std::string::npos) << t.card().fault_reason();
  }
}

// With transport checking and tile memory both off, only the mark sequence is followed. A damaged
// reserved word passes and no tile bytes are stored, yet the tiles are still counted.
TEST(LoaderModel, UncheckedModelOnlyFollowsTheHandshake) {
  LoaderTestCard t({}, model_options(false, false));
  t.initialize(64);
  t.attach_transport(SMALL_TRANSPORT);
  t.lay_out_batch(0);
  t.put32(4096 + 12, 1);  // would fault a checking card
  ASSERT_TRUE(t.mark(1)) << t.card().fault_reason();
  std::fill(t.transport.begin(), t.transport.end(), std::byte{0xFF});
  ASSERT_TRUE(t.mark(1));
  // Any final value is recorded, here 23.
  ASSERT_TRUE(t.mark(23));
  EXPECT_EQ(t.model->final_mark(), 23u);
  EXPECT_EQ(t.model->tiles_received().size(), 64u);
  EXPECT_EQ(t.model->tile_memory().stored_bytes(), 0u);
  EXPECT_FALSE(t.card().faulted());
}

TEST(LoaderModel, ReportsItsState) {
  LoaderTestCard t;
  t.initialize(64);
  // The loader model adds its own "loader" section to the card report; a 1 KiB prefix gives 1024
  // bootloader bytes.
  const nlohmann::ordered_json report = t.card().report();
  ASSERT_TRUE(report.contains("loader"));
  EXPECT_EQ(report["loader"]["phase"], "receiving");
  EXPECT_EQ(report["loader"]["initialized_tiles"], 64);
  EXPECT_EQ(report["loader"]["bootloader_bytes"], 1024);
}

}  // namespace
}  // namespace tav_emulator
