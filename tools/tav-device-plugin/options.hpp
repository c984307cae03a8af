// The command line of tav-device-plugin: where the kubelet is, which cards,
// what to advertise them as, and how often to bring free cards up.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tav_device_plugin {

// The kubelet's device-plugin directory, where kubelet.sock lives.
inline constexpr std::string_view DEFAULT_KUBELET_DIR = "/var/lib/kubelet/device-plugins";
// The extended resource a pod asks for ("tav.dev/card: 2").
inline constexpr std::string_view DEFAULT_RESOURCE_NAME = "tav.dev/card";
// The most --health-bring-up takes: a day.
inline constexpr std::chrono::seconds MAX_BRING_UP_INTERVAL{86400};

struct Options {
  std::string kubelet_dir{DEFAULT_KUBELET_DIR};
  // Discovery below this directory instead of TAV_HOST_ROOT or "/": the
  // host's root as mounted in the plugin's container.
  std::optional<std::string> host_root;
  std::string resource_name{DEFAULT_RESOURCE_NAME};
  // Every this often, each free card is brought up and released; a card
  // whose bring-up fails is unhealthy until one passes. nullopt: never.
  std::optional<std::chrono::seconds> bring_up_interval;
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name; the error is a usage
// error's text.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> args);

// Whether `name` is an extended resource name the kubelet accepts: a DNS
// subdomain, "/", and a name of letters, digits, '-', '_' and '.' that
// starts and ends with a letter or digit (63 characters at most).
[[nodiscard]] bool valid_resource_name(std::string_view name);

std::string help_text();

}  // namespace tav_device_plugin
