// frame_tile: the byte layout of loader frames.
#include "tav_driver/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tav_driver {
namespace {

// Reads the little-endian 32-bit word at byte `at`; the caller keeps at + 4 within the buffer.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Position-dependent bytes, so a payload byte copied from the wrong offset fails the comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3 + i / 251);
  return image;
}

// Checks every byte of a framed image against the layout: header words,
// payload (image bytes, then zeros), trailer.
void expect_framed(const std::vector<std::uint8_t>& framed, std::uint32_t tile,
                   const std::vector<std::uint8_t>& image) {
  // Each 1024-byte frame has 16 header bytes, 992 payload bytes and a 16-byte trailer of 0xFF. The
  // frame count is the ceiling of size / 992; for example, 993 bytes take 2 frames.
  const std::size_t frames = (image.size() + 991) / 992;
  ASSERT_EQ(framed.size(), frames * 1024);
  for (std::size_t k = 0; k < frames; ++k) {
    SCOPED_TRACE(k);
    const std::size_t at = k * 1024;
    EXPECT_EQ(le32(framed, at), k);
    EXPECT_EQ(le32(framed, at + 4), tile);
    // Only the last frame carries 0x08000000, the value LAST_FRAME_FLAG encodes to in the
    // FrameHeader test.
    EXPECT_EQ(le32(framed, at + 8), k + 1 == frames ? 0x08000000u : 0u);
    EXPECT_EQ(le32(framed, at + 12), 0u);
    for (std::size_t j = 0; j < 992; ++j) {
      const std::size_t source = 992 * k + j;
      const std::uint8_t expected = source < image.size() ? image[source] : 0;
      // Stops at the first wrong byte, so one misplaced payload does not report hundreds of
      // failures.
      if (framed[at + 16 + j] != expected) {
        ADD_FAILURE() << "payload byte " << j << " of frame " << k;
        return;
      }
    }
    // The trailer fills bytes 1008 to 1023 of each frame.
    EXPECT_TRUE(std::all_of(framed.begin() + static_cast<std::ptrdiff_t>(at + 1008),
                            framed.begin() + static_cast<std::ptrdiff_t>(at + 1024),
                            [](std::uint8_t b) { return b == 0xFF; }));
  }
}

TEST(FrameTile, OneFullFrame) {
  const std::vector<std::uint8_t> image = pattern(992);
  const auto framed = frame_tile(0x1234, image);
  ASSERT_TRUE(framed) << framed.error().debug();
  ASSERT_EQ(framed->size(), 1024u);
  // The header, byte by byte: little-endian index 0, tile 0x1234, last flag.
  const std::vector<std::uint8_t> header(framed->begin(), framed->begin() + 16);
  // Bytes 8 to 11 are 0, 0, 0, 0x08: the last-frame flag 0x08000000 in little-endian order.
  EXPECT_EQ(header,
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), framed->begin() + 16));
  expect_framed(*framed, 0x1234, image);
}

TEST(FrameTile, OneByteMoreNeedsASecondFrame) {
  const std::vector<std::uint8_t> image = pattern(993);
  const auto framed = frame_tile(5, image);
  ASSERT_TRUE(framed) << framed.error().debug();
  ASSERT_EQ(framed->size(), 2048u);
  EXPECT_EQ(le32(*framed, 8), 0u);
  EXPECT_EQ(le32(*framed, 1024 + 8), 0x08000000u);
  // The 993rd image byte opens the second frame's payload, and the remaining 991 payload bytes are
  // zero.
  EXPECT_EQ((*framed)[1024 + 16], image[992]);
  EXPECT_TRUE(std::all_of(framed->begin() + 1024 + 17, framed->begin() + 1024 + 1008,
                          [](std::uint8_t b) { return b == 0; }));
  expect_framed(*framed, 5, image);
}

TEST(FrameTile, SizesAndFrameCounts) {
  struct Case {
    std::size_t image;
    std::size_t frames;
  };
  // 1984 = 2 × 992 fills two frames exactly, and 1985 needs a third. 637856 = 643 × 992 is the
  // largest image that fits in 643 frames. Tile 0xFFFFFFFF checks the full 32-bit tile field.
  for (const Case c : {Case{1, 1}, Case{991, 1}, Case{1984, 2}, Case{1985, 3}, Case{16692, 17},
                       Case{637856, 643}, Case{637857, 644}}) {
    SCOPED_TRACE(c.image);
    const std::vector<std::uint8_t> image = pattern(c.image);
    const auto framed = frame_tile(0xFFFFFFFF, image);
    ASSERT_TRUE(framed) << framed.error().debug();
    EXPECT_EQ(framed->size(), c.frames * 1024);
    // frame_count must agree with the size frame_tile produces.
    EXPECT_EQ(frame_count(c.image), c.frames);
    expect_framed(*framed, 0xFFFFFFFF, image);
  }
}

TEST(FrameTile, EmptyImageIsRefused) {
  const auto framed = frame_tile(3, {});
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error().display(), "invalid device data: cannot frame empty tile image");
}

TEST(FrameTile, FramingIntoUsedMemoryWritesEveryByte) {
  // The load frames straight into a transport that may hold anything.
  const std::vector<std::uint8_t> image = pattern(2500);
  // Prefilled with 0xA5 so any byte frame_tile_into leaves unwritten fails the check. 2500 bytes
  // need ceil(2500 / 992) = 3 frames, hence the 3 KiB buffer.
  std::vector<std::uint8_t> out(3 * 1024, 0xA5);
  frame_tile_into(out, 77, image);
  expect_framed(out, 77, image);
}

TEST(FrameHeader, EncodesLittleEndianAndRoundTrips) {
  const FrameHeader header{.index = 0x01020304,
                           .physical_tile = 0xA0B0C0D0,
                           .flags = LAST_FRAME_FLAG,
                           .reserved = 0x11223344};
  std::array<std::uint8_t, FRAME_HEADER_SIZE> bytes{};
  // Fields are written in order (index, physical_tile, flags, reserved), each little-endian.
  // reserved is encoded as given rather than zeroed, and decoding gives back the same header.
  encode_frame_header(header, bytes);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 16>{0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0,
                                                 0, 0, 0x08, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(decode_frame_header(bytes), header);
}

}  // namespace
}  // namespace tav_driver
