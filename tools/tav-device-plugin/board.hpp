// The cards the plugin advertises and their health, shared between the
// scans, the bring-up checks and the kubelet's streams. A card once seen
// stays on the board: when its node goes it is unhealthy, not gone, so the
// kubelet stops handing it out and pods holding it are told.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inventory.hpp"

namespace tav_device_plugin {

struct DeviceState {
  PluginCard card;
  // Its node was there at the last scan.
  bool present = true;
  // The last bring-up failed (and why); cleared by one that passes.
  std::optional<std::string> bring_up_failure;

  bool healthy() const { return present && !bring_up_failure; }
};

class Board {
 public:
  struct Snapshot {
    // Changes whenever what the kubelet is told changes.
    std::uint64_t version = 0;
    std::vector<DeviceState> devices;  // in the host's card order
  };

  // A card whose node came or went in an update.
  struct Arrival {
    std::string id;
    std::string node;
    bool present = true;  // came (or came back); false: went
    bool known = false;   // was on the board before
  };
  // Takes a scan: new cards join, cards not in it stay as not present.
  // Returns the cards whose presence changed.
  std::vector<Arrival> update(std::vector<PluginCard> scanned);
  // Records a bring-up of card `id`: nullopt passed, otherwise why it failed.
  // Returns whether the card's health changed.
  bool record_bring_up(const std::string& id, std::optional<std::string> failure);

  [[nodiscard]] Snapshot snapshot() const;

  // Waits until the version is no longer `seen` (true) or `give_up` says
  // so (false); `give_up` is asked at least every `poll`, and at once after
  // wake().
  [[nodiscard]] bool wait_change(std::uint64_t seen, std::chrono::milliseconds poll,
                                 const std::function<bool()>& give_up) const;

  // Has every wait ask its `give_up` now (a server is stopping).
  void wake() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 1;
  std::vector<DeviceState> devices_;
};

}  // namespace tav_device_plugin
