// Scanning the host's cards for the plugin.
#include "inventory.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

#include "tav_os/bounded_read.hpp"
#include "tav_tools/decimal.hpp"

namespace tav_device_plugin {

std::string host_path(const std::string& node, const std::string& host_root) {
  // Trailing slashes are stripped: "/host/" becomes "/host", and "/" becomes "".
  std::string root = host_root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  // With root "/host", "/host/dev/tav0" gives "/dev/tav0"; "/hostx/dev/tav0" and "/host" itself
  // are returned unchanged; root "/" leaves every node as it is.
  if (root.empty() || !node.starts_with(root) || node.size() == root.size() ||
      node[root.size()] != '/') {
    return node;
  }
  return node.substr(root.size());
}

std::optional<std::int64_t> numa_node(const std::string& node, const std::string& host_root) {
  struct stat info {};
  // stat follows links; only a character device has a sysfs entry under its major:minor numbers.
  if (::stat(node.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
  const std::string path =
      tav_driver::below_root(host_root, fmt::format("/sys/dev/char/{}:{}/device/numa_node",
                                                    major(info.st_rdev), minor(info.st_rdev)));
  // A sysfs attribute is a few bytes; anything larger is not one.
  auto text = tav_os::read_file(path, 64);
  if (!text) return std::nullopt;
  std::string_view digits(reinterpret_cast<const char*>(text->data()), text->size());
  // sysfs ends the value with a newline, trimmed here before parsing.
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' '))
    digits.remove_suffix(1);
  // "-1" (no NUMA node) is no decimal, and so none.
  const std::optional<std::uint64_t> value = tav_tools::parse_decimal(digits);
  // Values above INT64_MAX are refused before the cast.
  if (!value || *value > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::expected<Scan, std::string> scan_cards(tav_driver::Platform& platform,
                                            const std::string& host_root) {
  auto listed = tav_driver::list_cards(platform, host_root);
  if (!listed) return std::unexpected(listed.error());
  Scan scan;
  scan.cards.reserve(listed->size());
  for (tav_driver::CardEntry& entry : *listed) {
    // Identities the kubelet would reject go to `unusable` rather than being advertised.
    if (entry.identity.size() > MAX_DEVICE_ID) {
      scan.unusable.push_back(std::move(entry.identity));
      continue;
    }
    PluginCard card;
    // An emulated card keeps an empty host path and no NUMA node.
    if (!entry.emulated) {
      card.host_path = host_path(entry.node, host_root);
      card.numa_node = numa_node(entry.node, host_root);
    }
    // The entry is moved only after its node has been read for the path and the NUMA node.
    card.entry = std::move(entry);
    scan.cards.push_back(std::move(card));
  }
  return scan;
}

}  // namespace tav_device_plugin
