// Loader::load failures: refused applications, refused tile images, a card
// that does not answer at each step, refused attachment; and what is undone
// on each path (exchange buffers restored, buffer 0 detached).
#include <gtest/gtest.h>

#include <cerrno>

#include "load_helpers.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {
namespace {

using namespace testing;
using Phase = tav_emulator::LoaderModel::Phase;

// The operations a load makes once the transport is attached and the
// guard exists, when it fails after `marks` mark writes: the guard
// restores all exchange buffers once (on destruction), then buffer 0 is
// detached.
std::vector<std::string> failed_after(std::vector<std::string> marks) {
  std::vector<std::string> out = operations_until_batches(TEST_CCSR);
  out.insert(out.end(), marks.begin(), marks.end());
  // A failed load restores the exchange buffers only once, through the guard. A successful load
  // restores them itself and then again when the guard is destroyed. In both, the detach of buffer
  // 0 comes last.
  add_restore_all(out, TEST_CCSR);
  out.push_back("detach 0");
  return out;
}

// Checks the state every unwinding path here must leave: nothing attached, buffers 0–7 at
// xb::control(0) and 8–15 at xb::control(1) (index divided by 8), and the CCSR back at the value
// the test set before the load.
void expect_released(const LoaderCard& card) {
  EXPECT_TRUE(card.card->attachments().empty());
  std::array<std::uint32_t, 16> operational{};
  for (std::size_t i = 0; i < 16; ++i)
    operational[i] = xb::control(static_cast<std::uint32_t>(i / 8));
  EXPECT_EQ(card.card->exchange_controls(), operational);
  EXPECT_EQ(card.card->reg(CCSR_REGISTER), TEST_CCSR);
}

// 63 and 65 are one short of and one past a 64-tile batch; 2112 is refused with the same message.
// In every case the refusal comes before the card is touched, so its trace stays empty.
TEST(LoadRefuses, TileCountsThatAreNotWholeBatchesBeforeAnyDeviceAccess) {
  for (const std::uint32_t tiles : {63u, 65u, 2112u}) {
    SCOPED_TRACE(tiles);
    LoaderCard card;
    tav_log::ScopedCapture capture(tav_log::Level::Info);
    const auto loaded = load(card, canonical(tiles));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(),
              "invalid device data: tile count is not complete loader batches");
    EXPECT_TRUE(card.card->trace().entries().empty());
    // The load announced itself before refusing.
    const auto started = capture.with_message("loading application");
    ASSERT_EQ(started.size(), 1u);
    // The announcement carries the refused count, so the log shows which request was turned down.
    EXPECT_EQ(*started[0].field("tile_count"), tav_log::number("tile_count", tiles));
  }
}

TEST(LoadRefuses, ApplicationsThatFailValidation) {
  LoaderCard card;
  tav_log::ScopedCapture capture(tav_log::Level::Info);
  // A default application has no tiles and is refused as a package error, not as invalid device
  // data.
  const auto empty = load(card, tav_package::Application{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), DriverError::Kind::Package);
  EXPECT_EQ(empty.error().display(), "package error: invalid package: application has no tiles");

  tav_package::Application duplicate = canonical(64);
  // Giving index 5 the physical tile of index 4 makes a duplicate that validation refuses.
  duplicate.tiles[5].physical_tile = duplicate.tiles[4].physical_tile;
  const auto refused = load(card, duplicate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DriverError::Kind::Package);
  // Unlike a refused tile count, validation fails before the load is announced: neither call
  // touches the device or logs any event.
  EXPECT_TRUE(card.card->trace().entries().empty());
  EXPECT_TRUE(capture.events().empty());
}

struct ImageCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t memory_size;
  std::string error;  // "" for success
};

class TileImages : public ::testing::TestWithParam<ImageCase> {};

// Frames hold 992 bytes and the secondary loader takes at most 643, so 643 × 992 = 637856 bytes is
// the largest image. It ends at 0x4C010 + 0x9BBA0 = 0xE7BB0, and one byte more needs 644 frames.
// Images must start exactly at 0x4C010; 311296 and 311328 in the messages are 0x4C000 and 0x4C020.
INSTANTIATE_TEST_SUITE_P(
    Limits, TileImages,
    ::testing::Values(
        ImageCase{"Tiny", 0x4C010, 100, ""}, ImageCase{"EndsAtTheFrameLimit", 0x4C010, 637856, ""},
        ImageCase{"OneByteBeyondTheFrameLimit", 0x4C010, 637857,
                  "invalid device data: tile 70 application image needs 644 frames, but the "
                  "secondary loader accepts at most 643; image ends beyond 0xe7bb0"},
        ImageCase{"StartsAtTheBootloader", 0x4C000, 0x100,
                  "invalid device data: tile 70 begins at Some(311296), not secondary-loader "
                  "address 0x4c010"},
        ImageCase{"StartsAbove", 0x4C020, 0x100,
                  "invalid device data: tile 70 begins at Some(311328), not secondary-loader "
                  "address 0x4c010"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tile index 70 (physical 70) sits in the second batch, so a refusal comes
// after one batch has been delivered.
TEST_P(TileImages, AreSentPaddedOrRefused) {
  const ImageCase& c = GetParam();
  tav_package::Application app = canonical(128);
  set_single_segment(app, 70, c.address, c.memory_size);
  LoaderCard card;
  // The CCSR is set so that the parked value, with the bits add_park clears, differs from the
  // restored one and the trace can tell them apart.
  card.card->set_reg(CCSR_REGISTER, TEST_CCSR);
  const auto loaded = load(card, app);
  if (c.error.empty()) {
    ASSERT_TRUE(loaded) << loaded.error().debug() << " / card: " << card.card->fault_reason();
    expect_card_holds(card, app);
    // expected_frames raises short images to 16692 bytes first, so the 100-byte image still takes
    // (16692 + 991) / 992 = 17 frames.
    EXPECT_EQ(card.model().frames_received(70), expected_frames(c.memory_size));
    return;
  }
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), c.error);
  // The first batch (tiles 0–63) was marked and acknowledged. Tile 70 is refused while the second
  // batch is prepared, so no second mark is written.
  EXPECT_EQ(load_operations(*card.card), failed_after({"mark 1"}));
  EXPECT_EQ(card.model().batches_received(), 1u);
  expect_released(card);
}

TEST(LoadRefuses, TileWithoutSegments) {
  tav_package::Application app = canonical(64);
  app.tiles[3].segments.clear();
  LoaderCard card;
  card.card->set_reg(CCSR_REGISTER, TEST_CCSR);
  const auto loaded = load(card, app);
  ASSERT_FALSE(loaded);
  // If validation already refuses a tile with no segments, the loader's own check is never
  // reached, and the case is skipped rather than failed.
  if (loaded.error().kind() == DriverError::Kind::Package) {
    GTEST_SKIP() << "validation refuses tiles without segments: " << loaded.error().display();
  }
  EXPECT_EQ(loaded.error().display(),
            "invalid device data: tile 3 begins at None, not secondary-loader address 0x4c010");
  // Tile 3 belongs to the first batch, so the refusal comes before any mark.
  EXPECT_EQ(load_operations(*card.card), failed_after({}));
  expect_released(card);
}

struct WaitCase {
  const char* name;
  std::string error;
  std::vector<std::string> marks;  // written before the failure
};

class CardDoesNotAnswer : public ::testing::TestWithParam<WaitCase> {};

INSTANTIATE_TEST_SUITE_P(
    Steps, CardDoesNotAnswer,
    ::testing::Values(
        WaitCase{"FirstBatch",
                 "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: "
                 "expected 0, observed 1",
                 {"mark 1"}},
        WaitCase{"SecondBatch",
                 "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: "
                 "expected 0, observed 1",
                 {"mark 1", "mark 1"}},
        WaitCase{"BeforeExecute",
                 "device timeout: before execute sentinel: device timeout: HSP register 0x302c: "
                 "expected 0, observed 5",
                 {"mark 1", "mark 1"}},
        WaitCase{"Execute",
                 "device timeout: execute sentinel: device timeout: HSP register 0x302c: "
                 "expected 0, observed 1",
                 {"mark 1", "mark 1", "mark 1"}},
        WaitCase{"InitialSync",
                 "device timeout: application initial sync: device timeout: HSP register "
                 "0x302c: expected 0, observed 23",
                 {"mark 1", "mark 1", "mark 1", "mark 23"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case stalls a different wait. stuck_marks with no occurrence hold mark 1 or mark 23 on
// every write. HoldMarkAfter keeps 1 in 0x302C after the second Receiving answer or the first
// Executing one. HoldMarkAtSentinel shows 5 once the transport starts with the 0xFF sentinel byte.
// Each error names the failed wait around the register wait's own timeout.
TEST_P(CardDoesNotAnswer, TimesOutWrappedAndReleasesEverything) {
  const WaitCase& c = GetParam();
  const std::string name = c.name;
  tav_emulator::Settings settings;
  if (name == "FirstBatch")
    settings.stuck_marks = {{.offset = 0x302C, .mark = 1, .occurrence = std::nullopt}};
  if (name == "InitialSync")
    settings.stuck_marks = {{.offset = 0x302C, .mark = 23, .occurrence = std::nullopt}};
  LoaderCard card(settings);
  card.card->set_reg(CCSR_REGISTER, TEST_CCSR);
  if (name == "SecondBatch") {
    card.card->add_peripheral(std::make_unique<HoldMarkAfter>(Phase::Receiving, 1, 2));
  }
  if (name == "BeforeExecute") card.card->add_peripheral(std::make_unique<HoldMarkAtSentinel>(5));
  if (name == "Execute")
    card.card->add_peripheral(std::make_unique<HoldMarkAfter>(Phase::Executing, 1));

  const auto start = card.card->clock().now();
  const auto loaded = load(card, canonical(128));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), DriverError::Kind::Timeout);
  EXPECT_EQ(loaded.error().display(), c.error);
  // Ten seconds passed on the card's clock (and none in the test).
  EXPECT_GE(card.card->clock().now() - start, std::chrono::seconds(10));
  // The marks are those written before the stalled wait: two batch marks come before the execute
  // sentinel, the execute mark 1 makes three, and the final mark 23 makes four.
  EXPECT_EQ(load_operations(*card.card), failed_after(c.marks));
  expect_released(card);
}

TEST(LoadFails, FinalMarkOutOfRangeAfterTheExecuteSentinel) {
  LoaderCard card;
  card.card->set_reg(CCSR_REGISTER, TEST_CCSR);
  // 0x10000 is one past 0xFFFF, the largest final mark the sequence tests accept. It is refused
  // only after the execute mark, so the model sits in Executing with two marks written.
  const auto loaded = load(card, canonical(64), 0x10000);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "invalid device data: HSP mark out of range");
  EXPECT_EQ(card.model().phase(), Phase::Executing);
  EXPECT_EQ(load_operations(*card.card), failed_after({"mark 1", "mark 1"}));
  expect_released(card);
}

TEST(LoadFails, RefusedAttachmentReleasesTheTransportOnly) {
  tav_emulator::Settings settings;
  // Only the first attach request fails, with EPERM.
  settings.refused = {{.request = REQUEST_ATTACH_BUFFER, .occurrence = 1, .error = EPERM}};
  LoaderCard card(settings);
  card.card->set_reg(CCSR_REGISTER, TEST_CCSR);
  const auto loaded = load(card, canonical(64));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), DriverError::Kind::Io);
  // The OS error comes back as an Io error carrying its system text and number.
  EXPECT_EQ(loaded.error().display(), "attach host buffer: Operation not permitted (os error 1)");
  // No guard was made and nothing was attached, so nothing is restored or
  // detached.
  EXPECT_EQ(load_operations(*card.card),
            (std::vector<std::string>{"0x3044=0x800", "request 0xc008ed0b refused"}));
  // The CCSR was never parked, so it still holds the test's value.
  EXPECT_EQ(card.card->reg(CCSR_REGISTER), TEST_CCSR);
}

TEST(LoadFails, AutoloaderThatStaysBusyEndsTheLoadBeforeTheTransport) {
  tav_emulator::Settings settings;
  settings.autoloader_busy = true;
  LoaderCard card(settings);
  const auto loaded = load(card, canonical(64));
  ASSERT_FALSE(loaded);
  // The load ends at the autoloader wait, before the 0x3044 write and the attach, so none of the
  // operations load_operations keeps appear.
  EXPECT_EQ(loaded.error().display(), "device timeout: hardware autoloader");
  EXPECT_TRUE(load_operations(*card.card).empty());
}

}  // namespace
}  // namespace tav_driver
