// Framing of an image that is implicitly zero-padded, so the load sequence
// can frame straight into the transport without first growing the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tav_driver::detail {

// frame_tile_into for `image` followed by zeros up to `padded_size` bytes
// (padded_size >= image.size(), padded_size > 0); `out` must be exactly
// frame_count(padded_size) * FRAME_SIZE bytes. Every byte of `out` is written.
void frame_padded_into(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                       std::span<const std::uint8_t> image, std::size_t padded_size);

}  // namespace tav_driver::detail
