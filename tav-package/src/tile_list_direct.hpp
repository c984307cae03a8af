// The tile list read straight from the message words: the one list whose
// size grows with the package, so the one where the general decoder's cost
// per pointer shows.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "reader.hpp"
#include "tav_package/application.hpp"

namespace tav_package {

// The tiles, and the traversal words the general decoder would have charged
// for the tile list and everything below it.
struct DirectTiles {
  std::vector<TileImage> tiles;
  std::uint64_t charged_words = 0;
};

// Reads the tile list of the message in `segments` the way the general
// decoder does, charging the same traversal words, but it never reports: any
// pointer it does not take as plainly well-formed (a double-far pointer, a
// list of another encoding, a bound crossed, `traversal_words` not covering
// the header fields read before the tiles and the tile list) gives nullopt,
// and the general decoder then reads the list, with its own errors. So a
// package decodes to the same records, or fails with the same error, either way.
[[nodiscard]] std::optional<DirectTiles> read_tiles_direct(
    std::span<const kj::ArrayPtr<const capnp::word>> segments, std::uint64_t traversal_words,
    const KeptMessage& message);

}  // namespace tav_package
