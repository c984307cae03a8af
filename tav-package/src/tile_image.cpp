// Application::tile_image: one tile's contiguous program image, rebuilt from
// its segments (initialised bytes in place, everything else zero).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tav_log/log.hpp"
#include "tav_package/application.hpp"

namespace tav_package {

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }
  // Validation guarantees every segment fits; this operation is public, so
  // an application that skipped validation is refused here rather than
  // written past the image.
  for (const Segment& s : tile->segments) {
    std::uint32_t end = 0;
    if (__builtin_add_overflow(s.address, s.memory_size, &end) || s.data.size() > s.memory_size) {
      return std::unexpected(PackageError::invalid(fmt::format(
          "segment at 0x{:x} on tile {} does not fit its image", s.address, physical_tile)));
    }
  }
  const std::uint32_t load_base = std::ranges::min(tile->segments, {}, &Segment::address).address;
  std::uint32_t image_size = 0;
  for (const Segment& s : tile->segments) {
    image_size = std::max(image_size, (s.address - load_base) + s.memory_size);
  }

  std::vector<std::uint8_t> image(image_size);
  TAV_LOG_EVENT(tav_log::Level::Trace, "tav_package", "reconstructing tile image",
                tav_log::number("physical_tile", physical_tile),
                tav_log::text("load_base", fmt::format("0x{:x}", load_base)),
                tav_log::number("image_bytes", image.size()));
  for (const Segment& s : tile->segments) {
    const std::size_t destination = s.address - load_base;
    if (!s.data.empty()) std::memcpy(image.data() + destination, s.data.data(), s.data.size());
  }
  return image;
}

}  // namespace tav_package
