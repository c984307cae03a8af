// Application::validate and its helpers: the structural rules a package must
// keep before anything touches the device. Read-only; stops at the first rule broken.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tav_package/application.hpp"

namespace tav_package {
namespace {

// The command word is four bytes, so when there are host calls the command offset plus this size
// must fit inside the command page.
constexpr std::uint64_t COMMAND_WORD_SIZE = 4;

// Every check returns this directly, since std::unexpected converts to both the expected<void> and
// expected<uint64_t> results used here.
std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// The physical tile numbers of an application: a hash set with open
// addressing in one allocation, since a package has thousands of tiles and a
// node allocation per tile would cost more than the checks themselves.
class TileNumberSet {
 public:
  // Capacity is the smallest power of two that is at least 16 and at least twice `expected`: 3000
  // tiles give 6000, rounded up to 8192. A power of two lets probes wrap with a mask instead of a
  // modulo.
  explicit TileNumberSet(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, EMPTY);
  }
  // False when the number was already in the set.
  bool insert(std::uint32_t tile) {
    std::size_t i = first_slot(tile);
    // Linear probing from the hashed slot, wrapping at the end of the table. The loop ends only
    // because an empty slot exists, which holds while no more than `expected` numbers are
    // inserted.
    for (; slots_[i] != EMPTY; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == tile) return false;
    }
    slots_[i] = tile;
    return true;
  }
  bool contains(std::uint32_t tile) const {
    // Stopping at the first empty slot is sound because numbers are never removed, so a probe
    // chain is never broken.
    for (std::size_t i = first_slot(tile); slots_[i] != EMPTY; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == tile) return true;
    }
    return false;
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};  // no tile number is this wide
  std::size_t first_slot(std::uint32_t tile) const {
    // The 32-bit tile is widened before the multiply, which wraps modulo 2^64. The shift keeps the
    // better-mixed upper half, and the mask picks a slot.
    return static_cast<std::size_t>((tile * 0x9e3779b97f4a7c15ULL) >> 32) & (slots_.size() - 1);
  }
  std::vector<std::uint64_t> slots_;  // at most half full, so every probe ends
};

// True when a + b would pass 2^64 - 1, tested without forming the sum. For example, a = max and b
// = 1 gives true.
bool add_overflows(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b;
}

[[nodiscard]] std::expected<void, PackageError> check_config_writes(const Application& app) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(app.device_config_writes.size());
  for (const DeviceConfigWrite& w : app.device_config_writes) {
    // Offsets must be multiples of 4 and appear only once; both faults share one message.
    if (w.offset % 4 != 0 || !seen.insert(w.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// `ranges` is scratch space that the caller reuses from tile to tile, so a
// package of thousands of tiles does not allocate once per tile.
[[nodiscard]] std::expected<void, PackageError> check_tile(
    const TileImage& tile, std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  // clear keeps the capacity from earlier tiles, so only the largest tile's segment count ever
  // allocates.
  ranges.clear();
  for (const Segment& s : tile.segments) {
    std::uint32_t end = 0;
    // The end is computed in 32 bits, so a segment at 0xFFFFFFF0 with size 0x20 is refused rather
    // than wrapping to a small end.
    if (__builtin_add_overflow(s.address, s.memory_size, &end)) {
      return invalid("segment address overflow");
    }
    if (s.address < TILE_MEMORY_BASE || end > TILE_MEMORY_END || s.data.size() > s.memory_size) {
      return invalid(fmt::format(
          "invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
          tile.physical_tile, s.address, end, s.memory_size, s.data.size()));
    }
    // Ranges are half-open [address, end). Zero-size segments are left out of the overlap check,
    // so one may share an address with another segment.
    if (s.memory_size != 0) ranges.emplace_back(s.address, end);
  }
  // A package lists a tile's segments in address order as a rule: sorting
  // is then only the check that says so.
  if (!std::ranges::is_sorted(ranges)) std::ranges::sort(ranges);
  // Once sorted by start, only neighbours need comparing. Touching ranges such as 0x100..0x200 and
  // 0x200..0x280 pass, while a second start of 0x1f0 fails.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& a = ranges[i - 1];
    const auto& b = ranges[i];
    if (a.second > b.first) {
      return invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                      tile.physical_tile, a.first, a.second, b.first, b.second));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, PackageError> check_profiles(const Application& app,
                                                               const TileNumberSet& tiles) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(app.profile_tiles.size());
  for (const TileProfilePlan& plan : app.profile_tiles) {
    // A plan must name a tile of the application and appear only once. Its steps must carry local
    // indices 0, 1, 2… in list order.
    bool ok = tiles.contains(plan.physical_tile) && seen.insert(plan.physical_tile).second;
    for (std::size_t i = 0; ok && i < plan.steps.size(); ++i) {
      ok = plan.steps[i].local_index == i;
    }
    if (!ok) return invalid("invalid tile profile plan");
  }
  return {};
}

[[nodiscard]] std::expected<void, PackageError> check_debug_map(const Application& app,
                                                                const TileNumberSet& tiles) {
  const bool symbols_ok =
      std::ranges::none_of(app.debug_symbols, [](const DebugSymbol& s) { return s.name.empty(); });
  // A region with NO_TILE is exempt from the tile lookup. Otherwise it needs a name, a nonzero
  // size and an end that stays within 32 bits.
  const bool regions_ok = std::ranges::none_of(app.debug_regions, [&](const DebugRegion& r) {
    std::uint32_t end = 0;
    return r.name.empty() || r.size == 0 || __builtin_add_overflow(r.address, r.size, &end) ||
           (r.physical_tile != DebugRegion::NO_TILE && !tiles.contains(r.physical_tile));
  });
  if (!symbols_ok || !regions_ok) return invalid("invalid package debug map");
  return {};
}

[[nodiscard]] std::expected<void, PackageError> check_binding(
    const Binding& binding, std::unordered_set<std::string_view>& names,
    const TileNumberSet& tiles) {
  // `names` is shared across inputs, outputs and weights, so a name must be unique across all
  // three lists. Its views point into the bindings themselves, which outlive the set.
  if (binding.name.empty() || !names.insert(binding.name).second) {
    return invalid(fmt::format("empty or duplicate binding {}", binding.name));
  }
  // Only the overflow check of byte_len matters here; the length itself is discarded.
  if (auto len = binding.byte_len(); !len) return std::unexpected(len.error());
  for (const RegionSlice& s : binding.slices) {
    // The size is wider than 32 bits, so it is range-checked before the narrowing cast on the next
    // line.
    if (s.size > std::numeric_limits<std::uint32_t>::max()) {
      return invalid(fmt::format("binding {} slice is too large", binding.name));
    }
    std::uint32_t end = 0;
    if (__builtin_add_overflow(s.tile_address, static_cast<std::uint32_t>(s.size), &end)) {
      return invalid("binding address overflow");
    }
    if (!tiles.contains(s.tile) || s.tile_address < TILE_MEMORY_BASE || end > TILE_MEMORY_END) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, PackageError> check_host_exchange(const HostExchange& exchange) {
  std::unordered_map<std::uint32_t, std::uint64_t> pages;
  pages.reserve(exchange.pages.size());
  // insert_or_assign collapses repeated page indices, so a duplicate shows up as the map being
  // smaller than the list.
  for (const HostPage& p : exchange.pages) pages.insert_or_assign(p.index, p.size);
  if (pages.size() < exchange.pages.size() ||
      std::ranges::any_of(exchange.attach_order,
                          [&](std::uint32_t index) { return !pages.contains(index); })) {
    return invalid("invalid host page table");
  }

  // The command page and offset are only checked when there are calls to start.
  if (!exchange.calls.empty()) {
    auto command = pages.find(exchange.command_page);
    if (command == pages.end() || add_overflows(exchange.command_offset, COMMAND_WORD_SIZE) ||
        exchange.command_offset + COMMAND_WORD_SIZE > command->second) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0) {
      return invalid(fmt::format("host call {} has no invocations", call.name));
    }
    if (auto ok =
            validate_host_batch_ends(call.name, "input", call.input_batch_ends, call.inputs.size());
        !ok) {
      return ok;
    }
    if (auto ok = validate_host_batch_ends(call.name, "output", call.output_batch_ends,
                                           call.outputs.size());
        !ok) {
      return ok;
    }
    // Input and output slices obey the same rules. Each must lie within its page, and its file
    // range must not overflow.
    for (const auto* list : {&call.inputs, &call.outputs}) {
      for (const HostSlice& s : *list) {
        auto page = pages.find(s.page);
        if (page == pages.end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        if (add_overflows(s.page_offset, s.size) || s.page_offset + s.size > page->second ||
            add_overflows(s.file_offset, s.size)) {
          return invalid(fmt::format("host call {} has an invalid slice range", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

// This is a public entry point for checking a host exchange on its own, with the same rules
// Application::validate applies.
std::expected<void, PackageError> validate_host_exchange(const HostExchange& exchange) {
  return check_host_exchange(exchange);
}

// The length is the furthest file end over all slices, gaps included: slices (0,16) and (32,8)
// give 40. No slices give 0.
std::expected<std::uint64_t, PackageError> Binding::byte_len() const {
  std::uint64_t len = 0;
  for (const RegionSlice& s : slices) {
    if (add_overflows(s.file_offset, s.size)) {
      return invalid(fmt::format("binding {} file range overflows", name));
    }
    len = std::max(len, s.file_offset + s.size);
  }
  return len;
}

std::expected<void, PackageError> validate_host_batch_ends(std::string_view call_name,
                                                           std::string_view direction,
                                                           std::span<const std::uint32_t> ends,
                                                           std::size_t slice_count) {
  // Ends must rise strictly, stay within the slice count, and finish exactly at it. With 5 slices,
  // {2,5} passes, {2,2,5} fails, and no ends at all fails with "cover 0 of 5". With zero slices,
  // an empty list passes.
  std::size_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid(
          fmt::format("host call {} has invalid {} batch boundary {}", call_name, direction, end));
    }
    previous = end;
  }
  if (previous != slice_count) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call_name,
                               direction, previous, slice_count));
  }
  return {};
}

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto ok = check_config_writes(*this); !ok) return ok;

  // Tile numbers must be collected before the profile, debug map and binding checks, which all
  // look tiles up here. Insertion stops at the first duplicate, so the set never holds more than
  // tiles.size() entries and stays at most half full.
  TileNumberSet tile_numbers(tiles.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const TileImage& tile : tiles) {
    if (!tile_numbers.insert(tile.physical_tile)) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto ok = check_tile(tile, ranges); !ok) return ok;
  }
  if (auto ok = check_profiles(*this, tile_numbers); !ok) return ok;
  if (auto ok = check_debug_map(*this, tile_numbers); !ok) return ok;

  std::unordered_set<std::string_view> names;
  names.reserve(inputs.size() + outputs.size() + weights.size());
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      if (auto ok = check_binding(binding, names, tile_numbers); !ok) return ok;
    }
  }
  return check_host_exchange(host_exchange);
}

}  // namespace tav_package
