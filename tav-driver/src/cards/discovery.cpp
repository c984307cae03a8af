// Discovering the host's cards from its device nodes and their sysfs
// entries, without opening a node.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <memory>

#include "holders.hpp"
#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"
#include "tav_os/os_error.hpp"

namespace tav_driver {
namespace {

constexpr std::string_view NODE_PREFIX = "tav";

// "tav<N>" with N decimal digits only; the number, or nullopt.
std::optional<std::uint32_t> node_number(std::string_view name) {
  if (!name.starts_with(NODE_PREFIX)) return std::nullopt;
  name.remove_prefix(NODE_PREFIX.size());
  // Nine digits at most keeps every accepted number below 1,000,000,000, inside the uint32_t
  // range, so from_chars cannot overflow; an empty rest rejects a bare "tav".
  if (name.empty() || name.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // The digits must run to the end of the name, so "tav1a" and "tav-1" are refused while "tav07"
  // gives 7.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

// The text after the last slash, or all of it when there is none: "/dev/tav3" gives "tav3", and a
// path ending in '/' gives an empty name.
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last component of the device link of character device `rdev`.
std::optional<std::string> bus_address(dev_t rdev, const std::string& host_root) {
  // The sysfs link is looked up under the host root by the node's major and minor numbers: root
  // "/mnt/" with device 240:3 reads "/mnt/sys/dev/char/240:3/device".
  const std::string link = below_root(
      host_root, fmt::format("/sys/dev/char/{}:{}/device", major(rdev), minor(rdev)));
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink does not terminate its result, so n is the length; a result that fills the whole
  // buffer may be cut short and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  std::string_view text(target.data(), static_cast<std::size_t>(n));
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::string_view last = file_name(text);
  // Trailing slashes are gone by now, so "../0000:03:00.0/" yields "0000:03:00.0"; a link that
  // ends in "." or ".." gives no address, and the caller falls back to a node identity.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// The number a node identity ends with, for ordering node-tav2 before
// node-tav10; past every number when it has none.
std::uint64_t identity_number(std::string_view identity) {
  // Callers pass only identities that start with NODE_IDENTITY_PREFIX; "node-tav2" gives 2, and
  // one without a number gives 2^32, one past any node_number result.
  identity.remove_prefix(NODE_IDENTITY_PREFIX.size());
  const auto number = node_number(identity);
  return number ? std::uint64_t{*number} : std::uint64_t{UINT32_MAX} + 1;
}

}  // namespace

std::string below_root(const std::string& host_root, std::string_view absolute) {
  std::string path = host_root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += absolute;
  return path;
}

bool card_before(const CardEntry& a, const CardEntry& b) {
  const bool a_node = a.identity.starts_with(NODE_IDENTITY_PREFIX);
  const bool b_node = b.identity.starts_with(NODE_IDENTITY_PREFIX);
  // Bus address identities sort before node identities: when only b is a node identity, a comes
  // first.
  if (a_node != b_node) return b_node;
  if (a_node) {
    const auto na = identity_number(a.identity);
    const auto nb = identity_number(b.identity);
    if (na != nb) return na < nb;
  }
  // Equal numbers ("node-tav1" and "node-tav01") fall back to the identity text, then the node
  // path, so distinct entries never compare equal.
  if (a.identity != b.identity) return a.identity < b.identity;
  return a.node < b.node;
}

std::string node_identity(const std::string& node, const std::string& host_root) {
  struct stat status {};
  // The node must exist and be a character device with a readable sysfs link; otherwise the
  // identity is built from the node's file name.
  if (::stat(node.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
    if (auto address = bus_address(status.st_rdev, host_root)) return std::move(*address);
  }
  return fmt::format("{}{}", NODE_IDENTITY_PREFIX, file_name(node));
}

std::expected<std::vector<CardEntry>, std::string> discover_host_cards(
    const std::string& host_root) {
  const std::string dev = below_root(host_root, "/dev");
  // The directory handle is closed on every return, including the early ones.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dev.c_str()), ::closedir);
  std::vector<CardEntry> cards;
  if (!dir) {
    // errno is read straight after opendir; a host with no /dev lists no cards instead of failing.
    if (errno == ENOENT) return cards;
    return std::unexpected(fmt::format("cannot list {}: {}", dev, tav_os::os_error_display(errno)));
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!node_number(name)) continue;
    std::string node = fmt::format("{}/{}", dev, name);
    struct stat status {};
    // A node is a character device; anything else by that name is not a card.
    if (::stat(node.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) continue;
    std::string identity = bus_address(status.st_rdev, host_root)
                               .value_or(fmt::format("{}{}", NODE_IDENTITY_PREFIX, name));
    // Host entries start unserved and with no holder; list_cards fills the holders afterwards.
    cards.push_back(CardEntry{std::move(identity), std::move(node), false, std::nullopt});
  }
  // readdir gives no order, so sorting makes card indices stable: every bus address first, then
  // tav2 before tav10.
  std::ranges::sort(cards, card_before);
  return cards;
}

std::expected<std::vector<CardEntry>, std::string> list_cards(Platform& platform,
                                                              const std::string& host_root) {
  // A platform that serves its own cards replaces both host discovery and the lock table lookup.
  if (auto served = platform.served_cards()) return std::move(*served);
  auto cards = discover_host_cards(host_root);
  if (!cards) return cards;
  fill_holders(*cards);
  return cards;
}

CardEntry describe_node(Platform& platform, const std::string& node) {
  // On a serving platform a node missing from its list still gets an entry, marked true, named
  // from its file name and with no holder.
  if (auto served = platform.served_cards()) {
    for (CardEntry& card : *served) {
      if (card.node == node) return std::move(card);
    }
    return CardEntry{fmt::format("{}{}", NODE_IDENTITY_PREFIX, file_name(node)), node, true,
                     std::nullopt};
  }
  return CardEntry{node_identity(node), node, false, node_holder(node)};
}

}  // namespace tav_driver
