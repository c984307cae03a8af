// The cards of a host: who they are (their identity, the bus address the
// kernel gives them, which survives reboots and resets that renumber the
// device nodes), where they are (the node), and who holds one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav_driver {

class Platform;

// The process holding a card's exclusive lock.
struct CardHolder {
  std::int64_t pid = 0;
  std::string command;  // /proc/<pid>/comm, "" when it cannot be read
  friend bool operator==(const CardHolder&, const CardHolder&) = default;
};

struct CardEntry {
  // The bus address ("0000:3b:00.0"), "node-<name>" for a node without one,
  // or an emulated card's synthetic identity.
  std::string identity;
  std::string node;  // the path the card is opened by
  bool emulated = false;
  std::optional<CardHolder> holder;
  friend bool operator==(const CardEntry&, const CardEntry&) = default;
};

// Identities made from a node's name, for nodes the kernel gives no bus
// address: "node-" and the node's file name.
inline constexpr std::string_view NODE_IDENTITY_PREFIX = "node-";

// The order cards are numbered in: bus addresses first (as text, which for
// their fixed-width form is bus order), then node identities by node number.
[[nodiscard]] bool card_before(const CardEntry& a, const CardEntry& b);

// The device nodes tav<N> under `host_root`/dev, each with its identity from
// `host_root`/sys/dev/char/<major>:<minor>/device, in card order, holders
// not yet known. Reads directory entries, stat and links only; opens no
// node. A missing `host_root`/dev is no cards; an unreadable one an error.
[[nodiscard]] std::expected<std::vector<CardEntry>, std::string> discover_host_cards(
    const std::string& host_root);

// The identity of the card at `node` (a bus address from `host_root`/sys,
// or "node-<name>"), without opening it.
[[nodiscard]] std::string node_identity(const std::string& node,
                                        const std::string& host_root = "/");

// One line of /proc/locks: an flock or POSIX lock's holder and the file it
// is on (the device holding the inode, and the inode).
struct LockRecord {
  std::int64_t pid = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const LockRecord&, const LockRecord&) = default;
};
// The granted FLOCK locks in `text` (waiters, POSIX and lease lines skipped).
[[nodiscard]] std::vector<LockRecord> parse_proc_locks(std::string_view text);

// Who holds the flock on the node at `node`, from /proc/locks and
// /proc/<pid>/comm; nullopt when nobody does or it cannot be told.
[[nodiscard]] std::optional<CardHolder> node_holder(const std::string& node);

// The command of process `pid` (/proc/<pid>/comm), "" when it cannot be read.
[[nodiscard]] std::string process_command(std::int64_t pid);

// This process as a holder (the holder of an emulated card it owns).
[[nodiscard]] CardHolder this_process();

// The cards `platform` reaches, in order: the cards an emulated host serves,
// or the host's device nodes under `host_root`, each with its holder.
[[nodiscard]] std::expected<std::vector<CardEntry>, std::string> list_cards(
    Platform& platform, const std::string& host_root = "/");

// The entry for the card at `node`: the platform's own entry when it serves
// cards itself, otherwise the node's identity (below "/") and holder.
[[nodiscard]] CardEntry describe_node(Platform& platform, const std::string& node);

// --- Selection.

// The variable that names the cards a process may use, and the one that
// roots discovery elsewhere than "/".
inline constexpr const char* VISIBLE_DEVICES_VARIABLE = "TAV_VISIBLE_DEVICES";
inline constexpr const char* HOST_ROOT_VARIABLE = "TAV_HOST_ROOT";

// The cards a process sees: `host` (in host order) narrowed by `list`, a
// comma-separated list of indices or identities, in the order listed
// (nullopt: every card; "": none). An entry that names no card, or a card
// a second time, is an error naming the entry.
[[nodiscard]] std::expected<std::vector<CardEntry>, std::string> select_visible(
    std::span<const CardEntry> host, std::optional<std::string_view> list);

// The cards a process sees, with whether a list narrowed them.
struct VisibleCards {
  std::vector<CardEntry> cards;
  bool restricted = false;
  // The root they were discovered below (the default node is under it).
  std::string host_root = "/";
};

// What one selection names among `visible`: an index, an identity, "all"
// (every visible card; none is an error), or a node path starting with '/'
// (a visible card's node, or, unless restricted, any node: it opens as
// given). Errors name the selection.
[[nodiscard]] std::expected<std::vector<CardEntry>, std::string> resolve_selection(
    Platform& platform, const VisibleCards& visible, std::string_view selection);

// The cards several selections name, in order, each card once; no
// selections: the default card (the first visible one when a list narrowed
// them, DEFAULT_NODE below the host root otherwise). A card named twice is
// an error.
[[nodiscard]] std::expected<std::vector<CardEntry>, std::string> resolve_selections(
    Platform& platform, const VisibleCards& visible, std::span<const std::string> selections);

// The node the card of a process is at when nothing else names one.
inline constexpr std::string_view DEFAULT_NODE = "/dev/tav0";

// `absolute` below `host_root` ("/" leaves it as it is).
[[nodiscard]] std::string below_root(const std::string& host_root, std::string_view absolute);

}  // namespace tav_driver
