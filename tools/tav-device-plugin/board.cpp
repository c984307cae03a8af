// The plugin's cards and their health, under one lock.
#include "board.hpp"

#include <algorithm>

namespace tav_device_plugin {

// A known card missing from the scan is kept and marked not present, and the change is reported as
// an arrival. Present cards take the new scan data. The board is re-sorted and the version bumped
// only when presence changed, a NUMA node changed, or a new card appeared.
std::vector<Board::Arrival> Board::update(std::vector<PluginCard> scanned) {
  const std::lock_guard lock(mutex_);
  std::vector<Arrival> arrivals;
  bool changed = false;
  for (DeviceState& state : devices_) {
    const auto found = std::ranges::find(scanned, state.card.id(), &PluginCard::id);
    const bool present = found != scanned.end();
    if (present != state.present) {
      arrivals.push_back({state.card.id(), state.card.entry.node, present, true});
      state.present = present;
    }
    if (!present) continue;
    changed = changed || found->numa_node != state.card.numa_node;
    state.card = std::move(*found);
    // Erasing each matched card leaves only cards the board has never had.
    scanned.erase(found);
  }
  for (PluginCard& card : scanned) {
    arrivals.push_back({card.id(), card.entry.node, true, false});
    // A new card starts present, with no bring-up failure recorded.
    devices_.push_back(DeviceState{std::move(card), true, std::nullopt});
  }
  if (!changed && arrivals.empty()) return arrivals;
  std::ranges::sort(devices_, [](const DeviceState& a, const DeviceState& b) {
    return tav_driver::card_before(a.card.entry, b.card.entry);
  });
  ++version_;
  changed_.notify_all();
  return arrivals;
}

bool Board::record_bring_up(const std::string& id, std::optional<std::string> failure) {
  const std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(
      devices_, [&](const DeviceState& state) { return state.card.id() == id; });
  if (found == devices_.end()) return false;
  // Only a switch between no failure and some failure counts as a change. Replacing one failure
  // message with another is stored but bumps no version.
  const bool changed = failure.has_value() != found->bring_up_failure.has_value();
  found->bring_up_failure = std::move(failure);
  if (!changed) return false;
  ++version_;
  changed_.notify_all();
  return true;
}

// The devices are copied under the lock, and the returned version is the one to pass to
// wait_change.
Board::Snapshot Board::snapshot() const {
  const std::lock_guard lock(mutex_);
  return Snapshot{version_, devices_};
}

// Returns true as soon as the version differs from `seen`. give_up is checked before each wait of
// at most `poll`, and wake() makes waiters check it again without a version change.
bool Board::wait_change(std::uint64_t seen, std::chrono::milliseconds poll,
                        const std::function<bool()>& give_up) const {
  std::unique_lock lock(mutex_);
  while (version_ == seen) {
    if (give_up()) return false;
    changed_.wait_for(lock, poll);
  }
  return true;
}

void Board::wake() const {
  const std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace tav_device_plugin
