// What a container gets for the cards the kubelet gives it, and which cards
// the plugin would rather it got: pure functions of the board's devices.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "board.hpp"

namespace tav_device_plugin {

struct DeviceNode {
  std::string container_path;
  std::string host_path;
  std::string permissions;

  friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

struct ContainerAllocation {
  // One per card with a node (none for emulated cards).
  std::vector<DeviceNode> devices;
  // TAV_VISIBLE_DEVICES naming the cards in the host's order, so that the
  // runtime inside numbers them 0..N-1 the same way every time; with
  // emulated cards also TAV_EMULATOR, so the container emulates them.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The allocation of cards `ids` (in any order) to one container. An ID
// that names no card, a card that is unhealthy, or one asked for twice is
// an error naming it. `emulator` is this process's TAV_EMULATOR value.
[[nodiscard]] std::expected<ContainerAllocation, std::string> allocate_container(
    std::span<const DeviceState> devices, std::span<const std::string> ids,
    const std::optional<std::string>& emulator);

// `size` cards out of `available`, always with `must_include`: the choice
// spanning the fewest NUMA nodes, then the closest together in the host's
// order (adjacent bus addresses), then the first. Fewer cards available
// than asked for: all of them.
[[nodiscard]] std::vector<std::string> preferred_allocation(
    std::span<const DeviceState> devices, std::span<const std::string> available,
    std::span<const std::string> must_include, std::size_t size);

}  // namespace tav_device_plugin
