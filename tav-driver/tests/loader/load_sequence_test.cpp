// Loader::load end to end on the emulated card: what the card holds after a
// load, the device operations in order, the marks and the log events.
#include <gtest/gtest.h>

#include <cstdlib>

#include "load_helpers.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {
namespace {

using namespace testing;

// Runs 1, 2 and 23 whole batches of 64 tiles; 1472 / 64 = 23.
class LoadTileCounts : public ::testing::TestWithParam<std::uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Canonical, LoadTileCounts, ::testing::Values(64u, 128u, 1472u),
                         [](const auto& info) { return std::to_string(info.param) + "Tiles"; });

TEST_P(LoadTileCounts, EveryTileReceivesItsImage) {
  const std::uint32_t tiles = GetParam();
  const tav_package::Application app = canonical(tiles);
  LoaderCard card;
  card.card->set_reg(CCSR_REGISTER, TEST_CCSR);

  const auto loaded = load(card, app, 23);
  ASSERT_TRUE(loaded) << loaded.error().debug() << " / card: " << card.card->fault_reason();
  // Beyond the load's own success, the emulated card must not have recorded a fault.
  EXPECT_EQ(card.card->fault_reason(), "");
  expect_card_holds(card, app);
  EXPECT_EQ(card.model().batches_received(), tiles / 64);
  EXPECT_EQ(card.model().final_mark(), 23u);

  // The expected trace is the setup, one mark 1 per batch (two for 128 tiles), the execute and
  // final marks, two full restores and the detach.
  std::vector<std::string> expected = operations_until_batches(TEST_CCSR);
  for (std::uint32_t b = 0; b < tiles / 64; ++b) expected.push_back("mark 1");
  expected.push_back("mark 1");   // execute
  expected.push_back("mark 23");  // final
  // The load's own restore, after the final mark.
  add_restore_all(expected, TEST_CCSR);
  add_restore_all(expected, TEST_CCSR);  // the guard's own, on destruction
  expected.push_back("detach 0");
  EXPECT_EQ(load_operations(*card.card), expected);
  EXPECT_TRUE(card.card->attachments().empty());
}

TEST(Load, AutoloaderRunsFirstWithTheApplicationsTileCount) {
  const tav_package::Application app = canonical(128);
  LoaderCard card;
  ASSERT_TRUE(load(card, app));
  const auto& entries = card.card->trace().entries();
  const auto first_3044 = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.kind == tav_emulator::TraceEntry::Kind::Write && e.offset == 0x3044;
  });
  ASSERT_NE(first_3044, entries.end());
  // No autoloader register write (0x2068 to 0x2070) follows the first 0x3044 write, so the
  // autoloader is fully set up before the load's first kept operation.
  EXPECT_TRUE(std::none_of(first_3044, entries.end(), [](const auto& e) {
    return e.kind == tav_emulator::TraceEntry::Kind::Write && e.offset >= 0x2068 &&
           e.offset <= 0x2070;
  }));
  // For 128 tiles the last 0x2068 write holds 127, the tile count minus one, shifted left by 9
  // above the low bits 0x13F.
  EXPECT_EQ(card.card->trace().writes_to(0x2068).back(), (127u << 9) | 0x13F);
  EXPECT_EQ(card.model().initialized_tiles(), 128u);
}

TEST(Load, FinalMarkZeroMeansTheNumberOfBatches) {
  // A final mark of 0 is replaced by the batch count (128 tiles give 2, 64 give 1). Any other
  // value up to 0xFFFF is written as given.
  for (const auto& [tiles, final_mark, sent] :
       {std::tuple{128u, 0u, 2u}, std::tuple{64u, 0u, 1u}, std::tuple{64u, 23u, 23u},
        std::tuple{192u, 0xFFFFu, 0xFFFFu}}) {
    SCOPED_TRACE(::testing::Message() << tiles << " tiles, final mark " << final_mark);
    LoaderCard card;
    ASSERT_TRUE(load(card, canonical(tiles), final_mark));
    EXPECT_EQ(card.card->trace().writes_to(HSP_SYNC_CONTROL_A).back(), sent);
    EXPECT_EQ(card.model().final_mark(), sent);
  }
}

TEST(Load, LogsTheLoadAndEachBatch) {
  const tav_package::Application app = canonical(128);
  LoaderCard card;
  tav_log::ScopedCapture capture(tav_log::Level::Debug);
  ASSERT_TRUE(load(card, app, 7));

  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    // Only events from the driver's own target are compared, so events from other targets don't
    // change the list.
    if (e.target == "tav_driver") messages.push_back(e.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"loading application", "host buffer mapped",
                                      "submitting application tile batch",
                                      "submitting application tile batch",
                                      "application loaded and initial synchronization completed"}));

  const auto started = capture.with_message("loading application");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, tav_log::Level::Info);
  EXPECT_EQ(started[0].fields, (std::vector<tav_log::Field>{tav_log::number("tile_count", 128),
                                                            tav_log::number("final_mark", 7)}));
  const auto batches = capture.with_message("submitting application tile batch");
  ASSERT_EQ(batches.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    // Each batch's transport_bytes is 4096 plus 1024 per frame of its 64 tiles, counted from the
    // frames the card received.
    std::uint64_t used = 4096;
    for (std::size_t s = 0; s < 64; ++s) {
      used += 1024u * card.model().frames_received(app.tiles[64 * b + s].physical_tile);
    }
    EXPECT_EQ(batches[b].level, tav_log::Level::Debug);
    EXPECT_EQ(batches[b].fields,
              (std::vector<tav_log::Field>{tav_log::number("batch", b),
                                           tav_log::number("first_tile", 64 * b),
                                           tav_log::number("transport_bytes", used)}));
  }
  const auto done =
      capture.with_message("application loaded and initial synchronization completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, tav_log::Level::Info);
  EXPECT_EQ(done[0].fields, (std::vector<tav_log::Field>{tav_log::number("tile_count", 128)}));
}

TEST(Load, ASecondLoadRepeatsTheWholeSequence) {
  const tav_package::Application first = canonical(64);
  tav_fixtures::CanonicalOptions options;
  options.tiles = 128;
  // A different seed gives the second application other images, so expect_card_holds would catch
  // bytes left over from the first load.
  options.seed = 99;
  const tav_package::Application second = tav_fixtures::canonical_application(options);
  LoaderCard card;
  const auto loader = Loader::create(card.dev(), default_bootloader_elf());
  ASSERT_TRUE(loader);
  ASSERT_TRUE(loader->load(first, 23));
  const auto loaded = loader->load(second, 23);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  // Two autoloader operations per load, 128 initialized tiles, and two attaches and two detaches
  // show that the second load redid the whole setup with the same loader.
  EXPECT_EQ(card.model().autoloader_operations(), 4u);
  EXPECT_EQ(card.model().initialized_tiles(), 128u);
  expect_card_holds(card, second);
  EXPECT_EQ(card.card->trace().count_requests(REQUEST_ATTACH_BUFFER), 2u);
  EXPECT_EQ(card.card->trace().count_requests(REQUEST_DETACH_BUFFER), 2u);
}

TEST(Load, CardAnsweringLateIsWaitedFor) {
  tav_emulator::Settings settings;
  // The card answers late, so the load must keep polling through the delay rather than fail.
  settings.latency = tav_emulator::Latency{.reads = 3, .time = std::chrono::milliseconds(5)};
  LoaderCard card(settings);
  const tav_package::Application app = canonical(64);
  const auto loaded = load(card, app);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  expect_card_holds(card, app);
}

}  // namespace
}  // namespace tav_driver
