// The load's progress line.
#include "progress_line.hpp"

#include <fmt/format.h>

namespace tavrun {
namespace {

// Carriage return, then erase to the end of the line.
constexpr std::string_view WIPE = "\r\x1b[K";

}  // namespace

// The text carries no escape codes, so the same string can be drawn or tested. The rate is added
// only once a tile is done and the clock has moved, so the first drawing and a zero elapsed time
// never divide by zero.
std::string progress_text(const tav_driver::LoadProgress& progress,
                          std::chrono::nanoseconds elapsed) {
  std::string text =
      fmt::format("loading application: batch {}/{}, {}/{} tiles", progress.batches_done,
                  progress.batch_count, progress.tiles_done, progress.tile_count);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (progress.tiles_done > 0 && seconds > 0) {
    text += fmt::format(", {:.0f} tiles/s", static_cast<double>(progress.tiles_done) / seconds);
  }
  return text;
}

void ProgressLine::start(std::size_t tile_count) {
  started_ = std::chrono::steady_clock::now();
  // The batch count is tile_count / TILES_PER_BATCH in integer division, so leftover tiles short
  // of a full batch add no batch.
  update(tav_driver::LoadProgress{0, tile_count / tav_driver::TILES_PER_BATCH, 0, tile_count});
}

void ProgressLine::update(const tav_driver::LoadProgress& progress) {
  // A disabled line never draws, so shown_ stays false and clear() and the destructor write
  // nothing.
  if (!enabled_) return;
  draw(progress_text(progress, std::chrono::steady_clock::now() - started_));
}

void ProgressLine::clear() {
  if (!shown_) return;
  fmt::print(out_, "{}", WIPE);
  std::fflush(out_);
  shown_ = false;
}

void ProgressLine::draw(const std::string& text) {
  // WIPE first erases whatever a longer earlier text left. The trailing carriage return puts the
  // cursor back at the line's start.
  fmt::print(out_, "{}{}\r", WIPE, text);
  std::fflush(out_);
  shown_ = true;
}

}  // namespace tavrun
