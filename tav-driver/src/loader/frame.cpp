// Framing of tile images into loader frames.
#include "tav_driver/frame.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "framing.hpp"
#include "tav_driver/little_endian.hpp"

namespace tav_driver {

// Each field is written little-endian at the byte offset its member has in FrameHeader, so the
// wire layout follows the struct's member order whatever the host's byte order.
void encode_frame_header(const FrameHeader& header,
                         std::span<std::uint8_t, FRAME_HEADER_SIZE> out) {
  le::store_u32(out.data() + offsetof(FrameHeader, index), header.index);
  le::store_u32(out.data() + offsetof(FrameHeader, physical_tile), header.physical_tile);
  le::store_u32(out.data() + offsetof(FrameHeader, flags), header.flags);
  le::store_u32(out.data() + offsetof(FrameHeader, reserved), header.reserved);
}

// Reads the same offsets that encode_frame_header writes, so decoding an encoded header gives back
// the same four fields.
FrameHeader decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> in) {
  return FrameHeader{
      .index = le::load_u32(in.data() + offsetof(FrameHeader, index)),
      .physical_tile = le::load_u32(in.data() + offsetof(FrameHeader, physical_tile)),
      .flags = le::load_u32(in.data() + offsetof(FrameHeader, flags)),
      .reserved = le::load_u32(in.data() + offsetof(FrameHeader, reserved)),
  };
}

namespace detail {

void frame_padded_into(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                       std::span<const std::uint8_t> image, std::size_t padded_size) {
  // Frames are counted from the padded size, not the image size, so trailing frames may carry no
  // image bytes at all.
  const std::size_t frames = frame_count(padded_size);
  assert(padded_size > 0 && image.size() <= padded_size && out.size() == frames * FRAME_SIZE);
  std::uint8_t* frame = out.data();
  for (std::size_t index = 0; index < frames; ++index, frame += FRAME_SIZE) {
    // Only the final frame carries LAST_FRAME_FLAG; every other frame gets flags 0.
    const bool last = index + 1 == frames;
    encode_frame_header(
        FrameHeader{
            .index = static_cast<std::uint32_t>(index),
            .physical_tile = physical_tile,
            .flags = last ? LAST_FRAME_FLAG : 0,
            .reserved = 0,
        },
        std::span<std::uint8_t, FRAME_HEADER_SIZE>(frame, FRAME_HEADER_SIZE));
    // Frame `index` carries the image bytes starting at index * FRAME_PAYLOAD.
    const std::size_t source = index * FRAME_PAYLOAD;
    // The size is zero for frames wholly past the image, a full payload inside it, and the
    // remainder for the frame where the image ends.
    const std::size_t size =
        source < image.size() ? std::min(FRAME_PAYLOAD, image.size() - source) : 0;
    if (size != 0) std::memcpy(frame + FRAME_PAYLOAD_OFFSET, image.data() + source, size);
    // Past the image's end (its padding, or the last frame's tail) the
    // payload is zero.
    std::memset(frame + FRAME_PAYLOAD_OFFSET + size, 0, FRAME_PAYLOAD - size);
    // The trailer is filled on every frame, including the last one.
    std::memset(frame + FRAME_TRAILER_OFFSET, FRAME_TRAILER_BYTE, FRAME_TRAILER_SIZE);
  }
}

}  // namespace detail

void frame_tile_into(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                     std::span<const std::uint8_t> image) {
  // There is no padding here, so the image must be non-empty to meet frame_padded_into's
  // padded_size > 0 precondition.
  detail::frame_padded_into(out, physical_tile, image, image.size());
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  // This is rejected up front because framing an empty image would break that precondition.
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  // The vector is sized exactly as frame_padded_into requires and comes out zero-filled, though
  // framing overwrites every byte anyway.
  std::vector<std::uint8_t> framed(frame_count(image.size()) * FRAME_SIZE);
  frame_tile_into(framed, physical_tile, image);
  return framed;
}

}  // namespace tav_driver
