// The progress line tavrun shows on a terminal while the application loads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "tav_driver/loader.hpp"

namespace tavrun {

// "loading application: batch 3/23, 192/1472 tiles, 2510 tiles/s"
std::string progress_text(const tav_driver::LoadProgress& progress,
                          std::chrono::nanoseconds elapsed);

// Draws one line on `out`, redrawn in place as batches complete, and wipes
// it when cleared or destroyed. A disabled line writes nothing. After each
// drawing the cursor goes back to the line's start, so a log line written
// meanwhile overwrites it instead of being glued to its end.
class ProgressLine {
 public:
  ProgressLine(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { clear(); }

  // The load begins: shows no batch done yet and starts the clock.
  void start(std::size_t tile_count);
  void update(const tav_driver::LoadProgress& progress);
  // Wipes the line, if one is shown.
  void clear();

 private:
  void draw(const std::string& text);

  std::FILE* out_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace tavrun
