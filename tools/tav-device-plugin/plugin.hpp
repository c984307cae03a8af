// The plugin's life: find the cards, serve the API on a socket in the
// kubelet's directory, register, then follow what changes (card nodes
// coming and going, bring-up results, the kubelet restarting) until a stop.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "options.hpp"

namespace tav_device_plugin {

// The name of the plugin's socket in the kubelet's directory.
inline constexpr std::string_view SOCKET_NAME = "tav.sock";
// The kubelet's socket there.
inline constexpr std::string_view KUBELET_SOCKET = "kubelet.sock";

// Runs until `stop`. The error says why the plugin could not start (its
// directory, its socket). The process platform must be chosen first (the
// emulator or the host).
[[nodiscard]] std::expected<void, std::string> run_plugin(const Options& options,
                                                          const std::stop_token& stop);

}  // namespace tav_device_plugin
