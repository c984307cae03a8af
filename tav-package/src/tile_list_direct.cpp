// The tile list read straight from the message words, with the general
// decoder's bounds, encodings and traversal charges, giving up where it would
// have to think.
#include "tile_list_direct.hpp"

#include <capnp/schema.h>

#include <optional>

#include "wire_walk.hpp"

namespace tav_package {
namespace {

using wire::ListView;
using wire::StructView;
using wire::WireWalk;

// Where the fields the direct reader needs sit, taken from the compiled
// schema rather than written down twice. A field with a default of its own
// (see wire::field_offset), or a tile or segment with a field this reader
// does not know of and would lose, turns the direct reader off until it
// learns them.
struct FieldPlaces {
  // Pointer indices of the root.
  std::uint32_t target = 0;
  std::uint32_t compiler_version = 0;
  std::uint32_t tiles = 0;
  // TileImage: 32-bit data offsets and the segments pointer.
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::uint32_t segments = 0;
  // Segment: 32-bit data offsets and the data pointer.
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;
  std::uint32_t data = 0;
  bool usable = true;
};

FieldPlaces find_field_places() {
  FieldPlaces places;
  const auto slot = [&](capnp::StructSchema schema, const char* name) {
    return wire::field_offset(schema, name, places.usable);
  };
  const auto app = capnp::Schema::from<schema::Application>();
  places.target = slot(app, "target");
  places.compiler_version = slot(app, "compilerVersion");
  places.tiles = slot(app, "tiles");
  const auto tile = capnp::Schema::from<schema::TileImage>();
  places.physical_tile = slot(tile, "physicalTile");
  places.entry_point = slot(tile, "entryPoint");
  places.command_address = slot(tile, "commandAddress");
  places.diagnostic_address = slot(tile, "diagnosticAddress");
  places.segments = slot(tile, "segments");
  const auto segment = capnp::Schema::from<schema::Segment>();
  places.address = slot(segment, "address");
  places.memory_size = slot(segment, "memorySize");
  places.flags = slot(segment, "flags");
  places.data = slot(segment, "data");
  if (tile.getFields().size() != 5 || segment.getFields().size() != 4) places.usable = false;
  return places;
}

const FieldPlaces& field_places() {
  static const FieldPlaces places = find_field_places();
  return places;
}

bool read_tile(WireWalk& walk, const FieldPlaces& places, const StructView& in,
               const KeptMessage& message, TileImage& tile) {
  tile.physical_tile = walk.u32(in, places.physical_tile);
  tile.entry_point = walk.u32(in, places.entry_point);
  tile.command_address = walk.u32(in, places.command_address);
  tile.diagnostic_address = walk.u32(in, places.diagnostic_address);
  ListView segments;
  if (!walk.list_field(in, places.segments, segments)) return false;
  tile.segments.reserve(segments.count);
  for (std::uint32_t i = 0; i < segments.count; ++i) {
    const StructView s = segments.element(i);
    std::span<const std::uint8_t> data;
    if (!walk.bytes_field(s, places.data, &data)) return false;
    tile.segments.emplace_back(walk.u32(s, places.address), walk.u32(s, places.memory_size),
                               SharedBytes::share(message.owner, data), walk.u32(s, places.flags));
  }
  return true;
}

}  // namespace

std::optional<DirectTiles> read_tiles_direct(
    std::span<const kj::ArrayPtr<const capnp::word>> segments, std::uint64_t traversal_words,
    const KeptMessage& message) {
  const FieldPlaces& places = field_places();
  if (!places.usable || segments.empty()) return std::nullopt;
  WireWalk walk(segments, traversal_words);
  // What the general decoder reads before the tiles: the root and its two
  // texts. Their charges count against the same budget.
  StructView root;
  if (!walk.root(root) || !walk.bytes_field(root, places.target, nullptr) ||
      !walk.bytes_field(root, places.compiler_version, nullptr)) {
    return std::nullopt;
  }
  const std::uint64_t before_tiles = walk.charged();

  ListView list;
  if (!walk.list_field(root, places.tiles, list)) return std::nullopt;
  DirectTiles out;
  out.tiles.reserve(list.count);
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (!read_tile(walk, places, list.element(i), message, out.tiles.emplace_back())) {
      return std::nullopt;
    }
  }
  out.charged_words = walk.charged() - before_tiles;
  return out;
}

}  // namespace tav_package
