// Allocations and preferred allocations.
#include "allocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "tav_driver/cards.hpp"

namespace tav_device_plugin {
namespace {

// Device `id`'s place in the host's order (the board keeps that order), or
// nullopt for an ID the board does not have.
std::optional<std::size_t> position_of(std::span<const DeviceState> devices, std::string_view id) {
  // Linear search that returns the first card whose ID matches. The index is the card's place in
  // the host's order.
  const auto found = std::ranges::find_if(
      devices, [&](const DeviceState& state) { return state.card.id() == id; });
  if (found == devices.end()) return std::nullopt;
  return static_cast<std::size_t>(found - devices.begin());
}

// rank compares lexicographically, so fewer NUMA nodes wins, then a smaller span, then an earlier
// first position. Example: positions {2,3,5} give span 3 and first 2. An unknown NUMA node
// (nullopt) counts as one distinct node.
struct Choice {
  std::size_t numa_nodes = 0;
  std::size_t span = 0;
  std::size_t first = 0;
  std::vector<std::size_t> positions;  // sorted

  auto rank() const { return std::tie(numa_nodes, span, first); }
};

// `must` (positions, sorted) with the window of `need` consecutive entries
// of `pool` (positions, sorted, none of them in `must`) that keeps the
// whole choice tightest.
std::optional<Choice> tightest(std::span<const DeviceState> devices,
                               const std::vector<std::size_t>& must,
                               const std::vector<std::size_t>& pool, std::size_t need) {
  // Too few candidates gives no choice at all.
  if (pool.size() < need) return std::nullopt;
  std::optional<Choice> best;
  // Example: pool {1,4,5,9} with need 2 and nothing in must tries {1,4}, {4,5} and {5,9}. Their
  // spans are 3, 1 and 4, so {4,5} wins when the NUMA counts are equal.
  for (std::size_t start = 0; start + need <= pool.size(); ++start) {
    Choice choice;
    choice.positions = must;
    choice.positions.insert(choice.positions.end(), pool.begin() + static_cast<long>(start),
                            pool.begin() + static_cast<long>(start + need));
    std::ranges::sort(choice.positions);
    // Empty positions (nothing in must and need 0) returns a choice with every rank field at zero.
    if (choice.positions.empty()) return choice;
    std::set<std::optional<std::int64_t>> numa;
    for (std::size_t at : choice.positions) numa.insert(devices[at].card.numa_node);
    choice.numa_nodes = numa.size();
    choice.first = choice.positions.front();
    choice.span = choice.positions.back() - choice.first;
    // Strict less-than keeps the earlier window on a tie.
    if (!best || choice.rank() < best->rank()) best = std::move(choice);
    // With need 0 every window is just `must`, so one pass is enough.
    if (need == 0) break;
  }
  return best;
}

}  // namespace

std::expected<ContainerAllocation, std::string> allocate_container(
    std::span<const DeviceState> devices, std::span<const std::string> ids,
    const std::optional<std::string>& emulator) {
  // Checks the IDs in the order given and stops at the first that is unknown, unhealthy or
  // repeated.
  std::vector<std::size_t> positions;
  positions.reserve(ids.size());
  for (const std::string& id : ids) {
    const auto at = position_of(devices, id);
    if (!at) return std::unexpected(fmt::format("unknown device ID \"{}\"", id));
    if (!devices[*at].healthy()) {
      return std::unexpected(fmt::format("device {} is unhealthy", id));
    }
    if (std::ranges::find(positions, *at) != positions.end()) {
      return std::unexpected(fmt::format("device {} is asked for twice", id));
    }
    positions.push_back(*at);
  }
  // Sorting puts the cards in host order whatever the request order. Asking for IDs at positions 3
  // then 1 gives a visible list with position 1's ID first.
  std::ranges::sort(positions);
  ContainerAllocation allocation;
  std::string visible;
  bool any_emulated = false;
  for (std::size_t at : positions) {
    const PluginCard& card = devices[at].card;
    if (!visible.empty()) visible += ',';
    visible += card.id();
    any_emulated = any_emulated || card.entry.emulated;
    // A card with no host path gets no device node. When it has one, the node appears at the same
    // path inside the container, read-write.
    if (!card.host_path.empty())
      allocation.devices.push_back({card.host_path, card.host_path, "rw"});
  }
  allocation.environment.emplace_back(tav_driver::VISIBLE_DEVICES_VARIABLE, std::move(visible));
  // TAV_EMULATOR is set only when at least one chosen card is emulated and this process has a
  // value to pass on.
  if (any_emulated && emulator) allocation.environment.emplace_back("TAV_EMULATOR", *emulator);
  return allocation;
}

std::vector<std::string> preferred_allocation(std::span<const DeviceState> devices,
                                              std::span<const std::string> available,
                                              std::span<const std::string> must_include,
                                              std::size_t size) {
  // Unknown IDs are dropped silently, unlike in allocate_container. Repeats are dropped, and the
  // pool never holds a card that is already in must.
  std::vector<std::size_t> must;
  for (const std::string& id : must_include) {
    const auto at = position_of(devices, id);
    if (at && std::ranges::find(must, *at) == must.end()) must.push_back(*at);
  }
  std::ranges::sort(must);
  std::vector<std::size_t> pool;
  for (const std::string& id : available) {
    const auto at = position_of(devices, id);
    if (at && std::ranges::find(must, *at) == must.end() &&
        std::ranges::find(pool, *at) == pool.end()) {
      pool.push_back(*at);
    }
  }
  std::ranges::sort(pool);
  // Example: size 4 with 1 required card and 2 in the pool gives need min(3, 2) = 2. When size is
  // no larger than must, need is 0 and the answer is must alone, even if that holds more than size
  // cards.
  const std::size_t need = size > must.size() ? std::min(size - must.size(), pool.size()) : 0;

  // Each NUMA node's own cards first, then every available card: the
  // ranking prefers the fewest NUMA nodes whichever pool gave the choice.
  std::set<std::optional<std::int64_t>> numa;
  for (std::size_t at : pool) numa.insert(devices[at].card.numa_node);
  // The window over the whole pool is ranked first. A per-node window replaces it only if it ranks
  // strictly better, so on a tie the whole-pool choice stays.
  std::optional<Choice> best = tightest(devices, must, pool, need);
  for (const auto& node : numa) {
    std::vector<std::size_t> local;
    for (std::size_t at : pool) {
      if (devices[at].card.numa_node == node) local.push_back(at);
    }
    auto choice = tightest(devices, must, local, need);
    if (choice && (!best || choice->rank() < best->rank())) best = std::move(choice);
  }
  std::vector<std::string> ids;
  // An empty list is returned when no choice was found.
  if (!best) return ids;
  for (std::size_t at : best->positions) ids.push_back(devices[at].card.id());
  return ids;
}

}  // namespace tav_device_plugin
