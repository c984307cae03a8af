// What the loader refuses in a valid package, judged from the package alone,
// so that `tavpkg check` and tavrun (before it opens the card) agree on it
// and on the status it gets. Header-only: its users link tav_driver.
#pragma once

#include <cstddef>
#include <string>

#include "tav_driver/loader.hpp"

namespace tav_tools {

// The exit status of a valid package whose tile count the loader refuses.
inline constexpr int NOT_LOADABLE_STATUS = 3;

inline bool loadable_tile_count(std::size_t tiles) {
  return tiles > 0 && tiles % tav_driver::TILES_PER_BATCH == 0 &&
         tiles <= tav_driver::MAX_LOAD_TILES;
}

// "it takes complete batches of 64 tiles, at most 2048".
inline std::string loader_tile_rule() {
  return "it takes complete batches of " + std::to_string(tav_driver::TILES_PER_BATCH) +
         " tiles, at most " + std::to_string(tav_driver::MAX_LOAD_TILES);
}

}  // namespace tav_tools
