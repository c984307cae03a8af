// Tiles: added and removed by physical tile; for tiles on both sides, their
// addresses, image size and segments (paired by position, contents compared
// byte for byte and reported by digest).
#include <algorithm>
#include <cstring>

#include "digest.hpp"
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

ordered_json segment_record(const Segment& s) {
  return {{"address", s.address},
          {"memory_size", s.memory_size},
          {"data_size", contents(s).size()},
          {"digest", digest_hex(contents(s))},
          {"flags", s.flags}};
}

ordered_json segment_changes(const Segment& a, const Segment& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "address", a.address, b.address);
  changed_value(out, "memory_size", a.memory_size, b.memory_size);
  changed_value(out, "data_size", contents(a).size(), contents(b).size());
  if (!same_contents(a, b)) {
    out["digest"] = {{"a", digest_hex(contents(a))}, {"b", digest_hex(contents(b))}};
  }
  changed_value(out, "flags", a.flags, b.flags);
  return out;
}

ordered_json tile_changes(const TileImage& a, const TileImage& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "entry_point", a.entry_point, b.entry_point);
  changed_value(out, "command_address", a.command_address, b.command_address);
  changed_value(out, "diagnostic_address", a.diagnostic_address, b.diagnostic_address);
  changed_value(out, "image_bytes", image_bytes(a), image_bytes(b));
  add_nonempty(out, "segments",
               positional_list_diff(std::span(a.segments), std::span(b.segments), segment_record,
                                    segment_changes));
  return out;
}

}  // namespace

ordered_json diff_tiles(const tav_package::Application& a, const tav_package::Application& b) {
  return keyed_list_diff(
      std::span(a.tiles), std::span(b.tiles), "physical_tile",
      [](const TileImage& t) { return t.physical_tile; },
      [](const TileImage& t) { return ordered_json(t.physical_tile); }, tile_changes);
}

}  // namespace tav_package_diff
