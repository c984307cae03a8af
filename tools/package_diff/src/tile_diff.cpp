// Tiles: added and removed by physical tile; for tiles on both sides, their
// addresses, image size and segments (paired by position, contents compared
// byte for byte and reported by digest).
#include <algorithm>
#include <cstring>

#include "digest.hpp"
#include "field_table.hpp"
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::Segment;
using tav_package::TileImage;

std::span<const std::uint8_t> contents(const Segment& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data.data()), s.data.size()};
}

bool same_contents(const Segment& a, const Segment& b) {
  const auto x = contents(a);
  const auto y = contents(b);
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

// The size of the tile's contiguous image: from its lowest segment address
// to the furthest segment end.
std::uint64_t image_bytes(const TileImage& tile) {
  if (tile.segments.empty()) return 0;
  const std::uint64_t base = std::ranges::min(tile.segments, {}, &Segment::address).address;
  std::uint64_t end = 0;
  for (const Segment& s : tile.segments) {
    end = std::max(end, std::uint64_t{s.address} + s.memory_size);
  }
  return end - base;
}

constexpr Field<Segment> SEGMENT_FIELDS[] = {
    member<&Segment::address>("address"),
    member<&Segment::memory_size>("memory_size"),
    {"data_size", [](const Segment& s) { return ordered_json(contents(s).size()); },
     [](const Segment& a, const Segment& b) { return a.data.size() == b.data.size(); }},
    // The contents: compared byte for byte, shown by digest.
    {"digest", [](const Segment& s) { return ordered_json(digest_hex(contents(s))); },
     same_contents},
    member<&Segment::flags>("flags"),
};

// A tile on one side is shown by its physical tile alone.
constexpr Field<TileImage> TILE_FIELDS[] = {
    member<&TileImage::physical_tile>("physical_tile"),
    member<&TileImage::entry_point>("entry_point"),
    member<&TileImage::command_address>("command_address"),
    member<&TileImage::diagnostic_address>("diagnostic_address"),
    {"image_bytes", [](const TileImage& t) { return ordered_json(image_bytes(t)); },
     [](const TileImage& a, const TileImage& b) { return image_bytes(a) == image_bytes(b); }},
    {"segments", nullptr, nullptr,
     [](const TileImage& a, const TileImage& b) {
       return positional_list_diff(std::span(a.segments), std::span(b.segments),
                                   record_fn(SEGMENT_FIELDS), changes_fn(SEGMENT_FIELDS));
     },
     false},
};

}  // namespace

ordered_json diff_tiles(const tav_package::Application& a, const tav_package::Application& b) {
  return keyed_list_diff(
      std::span(a.tiles), std::span(b.tiles), "physical_tile",
      [](const TileImage& t) { return t.physical_tile; },
      [](const TileImage& t) { return ordered_json(t.physical_tile); }, changes_fn(TILE_FIELDS));
}

}  // namespace tav_package_diff
