// The loader model's register dispatch, queries and report section.
#include "tav_emulator/loader_model.hpp"

#include <nlohmann/json.hpp>

#include "protocol.hpp"
#include "tav_emulator/card.hpp"

namespace tav_emulator {

using namespace loader;

namespace {

// These are the names given to the report's phase field. "unknown" is returned only for a value
// outside the four phases.
const char* phase_name(LoaderModel::Phase phase) {
  switch (phase) {
    case LoaderModel::Phase::Idle:
      return "idle";
    case LoaderModel::Phase::Receiving:
      return "receiving";
    case LoaderModel::Phase::Executing:
      return "executing";
    case LoaderModel::Phase::Done:
      return "done";
  }
  return "unknown";
}

}  // namespace

void LoaderModel::on_added(Card& card) { card.claim_marks(MARK_REGISTER); }

// Stores to a faulted card are dropped, and other offsets are ignored. ZONE is only latched here.
void LoaderModel::on_store(Card& card, std::uint32_t offset, std::uint32_t value) {
  if (card.faulted()) return;
  switch (offset) {
    case CONTROL:
      autoloader_control(card, value);
      return;
    case ZONE:
      zone_ = value;
      return;
    case DATA:
      autoloader_data(card, value);
      return;
    case MARK_REGISTER:
      mark(card, value);
      return;
    default:
      return;
  }
}

void LoaderModel::on_load(Card& card, std::uint32_t offset) {
  if (offset != CONTROL) return;
  // Any load of CONTROL restarts the count of words since the last status read, even when nothing
  // is running.
  words_since_status_read_ = 0;
  if (!running_ || card.faulted() || card.settings().autoloader_busy) return;
  // A running operation finishes on the first status read at or after done_at, unless the
  // autoloader_busy setting holds it busy.
  if (card.clock().now() >= running_->done_at) finish_operation(card);
}

// A tile that was never received reports 0 frames.
std::uint32_t LoaderModel::frames_received(std::uint32_t tile) const {
  const auto it = frames_.find(tile);
  return it == frames_.end() ? 0 : it->second;
}

std::vector<std::uint8_t> LoaderModel::read_tile_memory(std::uint32_t tile, std::uint32_t address,
                                                        std::size_t size) const {
  return memory_.read(tile, address, size);
}

// final_mark stays null until a mark arrives in the Executing phase.
void LoaderModel::add_to_report(const Card& /*card*/, nlohmann::ordered_json& report) const {
  report["loader"] = {
      {"phase", phase_name(phase_)},
      {"autoloader_operations", autoloader_operations_},
      {"initialized_tiles", initialized_tiles_},
      {"bootloader_bytes", bootloader_.size()},
      {"batches", batches_},
      {"tiles_received", tile_order_.size()},
      {"final_mark", final_mark_ ? nlohmann::ordered_json(*final_mark_) : nullptr},
  };
}

}  // namespace tav_emulator
