// Loader frames: a tile image cut into 1024-byte frames, each a 16-byte
// header naming its position and tile, 992 bytes of image and a 16-byte
// 0xFF trailer. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tav_driver/driver_error.hpp"

namespace tav_driver {

inline constexpr std::size_t FRAME_SIZE = 1024;
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;
inline constexpr std::size_t FRAME_PAYLOAD_OFFSET = 16;
inline constexpr std::size_t FRAME_PAYLOAD = 992;
inline constexpr std::size_t FRAME_TRAILER_OFFSET = 1008;
inline constexpr std::size_t FRAME_TRAILER_SIZE = 16;
inline constexpr std::uint8_t FRAME_TRAILER_BYTE = 0xFF;
// Set in the flags word of a tile's last frame only.
inline constexpr std::uint32_t LAST_FRAME_FLAG = 0x08000000;

static_assert(FRAME_PAYLOAD_OFFSET == FRAME_HEADER_SIZE);
static_assert(FRAME_TRAILER_OFFSET == FRAME_PAYLOAD_OFFSET + FRAME_PAYLOAD);
static_assert(FRAME_SIZE == FRAME_TRAILER_OFFSET + FRAME_TRAILER_SIZE);

// The header at the start of every frame.
struct FrameHeader {
  std::uint32_t index = 0;          // frame number within the tile, from 0
  std::uint32_t physical_tile = 0;  // the tile the frame belongs to
  std::uint32_t flags = 0;          // LAST_FRAME_FLAG or 0
  std::uint32_t reserved = 0;       // always 0

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};
static_assert(sizeof(FrameHeader) == FRAME_HEADER_SIZE);
static_assert(offsetof(FrameHeader, index) == 0);
static_assert(offsetof(FrameHeader, physical_tile) == 4);
static_assert(offsetof(FrameHeader, flags) == 8);
static_assert(offsetof(FrameHeader, reserved) == 12);

// Writes `header` little-endian into the first FRAME_HEADER_SIZE bytes of `out`.
void encode_frame_header(const FrameHeader& header, std::span<std::uint8_t, FRAME_HEADER_SIZE> out);
FrameHeader decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> in);

// Frames needed for an image of `image_size` bytes (992 payload bytes each).
constexpr std::size_t frame_count(std::size_t image_size) {
  return image_size / FRAME_PAYLOAD + (image_size % FRAME_PAYLOAD != 0 ? 1 : 0);
}

// Frames `image` for `physical_tile` into `out`, which must be exactly
// frame_count(image.size()) * FRAME_SIZE bytes. Every byte of `out` is
// written (headers, payload, zeros after the image's end, trailers), so
// `out` may hold anything before; each image byte is copied once. `image`
// must not be empty.
void frame_tile_into(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                     std::span<const std::uint8_t> image);

// The framed image as a new vector of frame_count * FRAME_SIZE bytes.
// Invalid "cannot frame empty tile image" for an empty image.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace tav_driver
