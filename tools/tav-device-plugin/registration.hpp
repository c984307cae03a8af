// Registering the plugin with the kubelet, over kubelet.sock.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace tav_device_plugin {

struct Registration {
  std::string kubelet_socket;  // the kubelet's socket's path
  std::string endpoint;        // the plugin's socket's file name, beside it
  std::string resource_name;
};

// Calls Register with version v1beta1 and the plugin's options, waiting at
// most `deadline`. The error says why the kubelet refused or could not be
// reached.
[[nodiscard]] std::expected<void, std::string> register_plugin(const Registration& registration,
                                                               std::chrono::milliseconds deadline);

}  // namespace tav_device_plugin
