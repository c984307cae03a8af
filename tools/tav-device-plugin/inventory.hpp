// The cards the plugin advertises, as it finds them: each card's identity
// (its device ID), the node it is opened at here, the node's path on the
// host (what a container is given), and its NUMA node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"

namespace tav_device_plugin {

// The longest device ID the kubelet accepts.
inline constexpr std::size_t MAX_DEVICE_ID = 63;

struct PluginCard {
  // The identity is the device ID; the node is below the host root.
  tav_driver::CardEntry entry;
  // The node's path on the host, as a container's device spec names it
  // ("" for an emulated card, which has no node to hand over).
  std::string host_path;
  std::optional<std::int64_t> numa_node;

  const std::string& id() const { return entry.identity; }
};

// What one scan found: the cards in the host's order, and the identities
// that cannot be device IDs (too long), which are left out.
struct Scan {
  std::vector<PluginCard> cards;
  std::vector<std::string> unusable;
};

// The cards `platform` reaches below `host_root` (or the cards an emulated
// host serves), with their holders, host paths and NUMA nodes.
[[nodiscard]] std::expected<Scan, std::string> scan_cards(tav_driver::Platform& platform,
                                                          const std::string& host_root);

// The path `node` (below `host_root`) has on the host: `node` without the
// root; `node` itself when it is not below it.
[[nodiscard]] std::string host_path(const std::string& node, const std::string& host_root);

// The NUMA node sysfs gives the character device at `node`
// (`host_root`/sys/dev/char/M:m/device/numa_node); nullopt where it gives
// none (no entry, or -1).
[[nodiscard]] std::optional<std::int64_t> numa_node(const std::string& node,
                                                    const std::string& host_root);

}  // namespace tav_device_plugin
