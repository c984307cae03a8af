// The load's progress reports: one per batch the card acknowledged, in
// order, and none for a batch it did not.
#include <gtest/gtest.h>

#include <vector>

#include "load_helpers.hpp"

namespace tav_driver {
namespace {

using namespace testing;

// A report as seen, with how many batches the card held at that moment.
struct Seen {
  LoadProgress progress;
  std::uint64_t card_batches = 0;
};

std::vector<Seen> load_watching(const LoaderCard& card, const tav_package::Application& app,
                                std::expected<void, DriverError>& result) {
  std::vector<Seen> seen;
  const auto loader = Loader::create(card.dev(), default_bootloader_elf());
  EXPECT_TRUE(loader);
  if (!loader) return seen;
  result = loader->load(app, 23, [&](const LoadProgress& progress) {
    seen.push_back({progress, card.model().batches_received()});
  });
  return seen;
}

TEST(LoadProgressReports, EachAcknowledgedBatchInOrder) {
  const tav_package::Application app = canonical(192);
  LoaderCard card;
  std::expected<void, DriverError> result;
  const std::vector<Seen> seen = load_watching(card, app, result);
  ASSERT_TRUE(result) << result.error().debug();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].progress.batches_done, i + 1);
    EXPECT_EQ(seen[i].progress.batch_count, 3u);
    EXPECT_EQ(seen[i].progress.tiles_done, 64 * (i + 1));
    EXPECT_EQ(seen[i].progress.tile_count, 192u);
    // Reported only once the card has taken the batch.
    EXPECT_EQ(seen[i].card_batches, i + 1);
  }
}

TEST(LoadProgressReports, NothingForABatchTheCardDidNotAcknowledge) {
  tav_emulator::Settings settings;
  settings.stuck_marks = {{.offset = 0x302C, .mark = 1, .occurrence = 2}};
  LoaderCard card(settings);
  std::expected<void, DriverError> result;
  const std::vector<Seen> seen = load_watching(card, canonical(192), result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DriverError::Kind::Timeout);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].progress.batches_done, 1u);
}

TEST(LoadProgressReports, NothingWhenTheLoadIsRefusedBeforeTheBatches) {
  tav_package::Application app = canonical(64);
  set_single_segment(app, 5, 0x4C000, 0x1000);
  LoaderCard card;
  std::expected<void, DriverError> result;
  const std::vector<Seen> seen = load_watching(card, app, result);
  ASSERT_FALSE(result);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tav_driver
