// Application::tile_image: images of several segment layouts, its errors,
// its trace event, and its safety on applications that skipped validation.
#include <gtest/gtest.h>

#include "tav_log/log.hpp"
#include "tav_package/application.hpp"

namespace tav_package {
namespace {

// Builds an application with a single tile numbered `number` holding `segments`, every other field
// left at its default; it is never validated, so tests can hand tile_image layouts that validate
// would refuse.
Application with_tile(std::uint32_t number, SegmentList segments) {
  Application app;
  app.tiles.push_back(TileImage{number, 0, 0, 0, std::move(segments)});
  return app;
}

// Counts up from `first`, wrapping through the uint8_t cast: bytes(3, 0xfe) gives {0xfe, 0xff,
// 0x00}.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// The image runs from the segment's address over its memory size, 0x100 = 256 bytes: the 16 data
// bytes, then 240 zeros.
TEST(TileImage, OneSegmentWithZeroTailAndItsTraceEvent) {
  const Application app = with_tile(3, {Segment{0x4c000, 0x100, bytes(0x10, 1), 0}});
  tav_log::ScopedCapture capture(tav_log::Level::Trace);
  auto image = app.tile_image(3);
  ASSERT_TRUE(image.has_value()) << image.error().debug();
  std::vector<std::uint8_t> expected = bytes(0x10, 1);
  expected.resize(0x100, 0);
  EXPECT_EQ(*image, expected);

  // One call emits exactly one trace event, with the load base as hex text and the image length as
  // a number.
  ASSERT_EQ(capture.events().size(), 1u);
  const auto& e = capture.events()[0];
  EXPECT_EQ(e.level, tav_log::Level::Trace);
  EXPECT_EQ(e.target, "tav_package");
  EXPECT_EQ(e.message, "reconstructing tile image");
  ASSERT_EQ(e.fields.size(), 3u);
  EXPECT_EQ(e.fields[0], tav_log::number("physical_tile", 3));
  EXPECT_EQ(e.fields[1], tav_log::text("load_base", "0x4c000"));
  EXPECT_EQ(e.fields[2], tav_log::number("image_bytes", 256));
}

// The image spans 0x4c000 to 0x4c110, which is 0x110 bytes; offsets 0x20 through 0xff lie in no
// segment and stay zero.
TEST(TileImage, GapsStayZeroAndStoredOrderDoesNotMatter) {
  const Segment low{0x4c000, 0x20, bytes(0x20, 0x40), 0};
  const Segment high{0x4c100, 0x10, bytes(0x10, 0x80), 0};
  std::vector<std::uint8_t> expected(0x110, 0);
  std::copy(low.data.begin(), low.data.end(), expected.begin());
  std::copy(high.data.begin(), high.data.end(), expected.begin() + 0x100);
  for (const auto& segments : {SegmentList{low, high}, SegmentList{high, low}}) {
    auto image = with_tile(0, segments).tile_image(0);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(*image, expected);
  }
}

TEST(TileImage, ImageStartsAtLowestSegmentAndEmptySegmentsCount) {
  // A zero-size segment below the others moves the base; one above extends nothing.
  auto image = with_tile(1, {Segment{0x4c010, 4, {9, 9, 9, 9}, 0}, Segment{0x4c008, 0, {}, 0},
                             Segment{0x4c010, 0, {}, 0}})
                   .tile_image(1);
  ASSERT_TRUE(image.has_value());
  // The empty segment at 0x4c008 sets the base, so the data segment at 0x4c010 lands at offset 8;
  // the empty one at 0x4c010 ends at 0x4c010, below the data's end at 0x4c014.
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}));

  // A tile whose only segment is zero-size yields an empty image, not the "no loadable segments"
  // error that a tile with no segments at all gets.
  auto empty = with_tile(1, {Segment{0x4c000, 0, {}, 0}}).tile_image(1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(TileImage, Errors) {
  Application app = with_tile(5, {Segment{0x4c000, 4, {}, 0}});
  app.tiles.push_back(TileImage{6, 0, 0, 0, {}});
  tav_log::ScopedCapture capture(tav_log::Level::Trace);
  // Neither error emits the trace event.
  EXPECT_EQ(app.tile_image(4).error(), PackageError::invalid("unknown tile 4"));
  EXPECT_EQ(app.tile_image(6).error(), PackageError::invalid("tile has no loadable segments"));
  EXPECT_TRUE(capture.events().empty());
}

TEST(TileImage, UnvalidatedSegmentsAreRefusedNotWrittenPastTheImage) {
  const Application cases[] = {
      // Data longer than the segment's memory size.
      with_tile(2, {Segment{0x4c000, 4, bytes(64, 0), 0}}),
      // End wraps past 2^32: the image would be tiny, the data large.
      with_tile(2, {Segment{0x4c000, 0x10, {}, 0}, Segment{0xfffffff0, 0x20, bytes(32, 0), 0}}),
  };
  // Each case is refused both by tile_image and by validate.
  for (const Application& app : cases) {
    auto image = app.tile_image(2);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind(), PackageError::Kind::Invalid);
    EXPECT_FALSE(app.validate().has_value());
  }
}

}  // namespace
}  // namespace tav_package
