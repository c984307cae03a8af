// The card's tile memory in one reserved arena.
#include "tav_emulator/tile_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "tav_emulator/zero_bytes.hpp"
#include "tav_os/os_error.hpp"
#include "tav_os/pages.hpp"

namespace tav_emulator {
namespace {

constexpr std::size_t ARENA_BYTES = TileMemory::MAX_TILES * TileMemory::TILE_BYTES;

// Reserves address space only: pages come when they are first written.
// Huge pages stay off, since one would span three tile windows and fault in
// memory no tile wrote. The error is the system's errno.
[[nodiscard]] std::expected<tav_os::ReservedPages, int> reserve_arena() {
  return tav_os::ReservedPages::reserve(ARENA_BYTES, tav_os::ReservedPages::HugePages::Avoided);
}

// Faults in the pages under [bytes, bytes + size) in one request rather than
// one fault per page; where the kernel cannot, the copy faults them anyway.
void fault_in(std::uint8_t* bytes, std::size_t size) { (void)tav_os::populate_write(bytes, size); }

}  // namespace

TileMemory::TileMemory(TileMemory&& other) noexcept
    : arena_(std::move(other.arena_)), slots_(std::move(other.slots_)) {
  other.slots_.clear();
  other.last_slot_ = nullptr;
}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  if (this != &other) {
    arena_ = std::move(other.arena_);
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    other.last_slot_ = nullptr;
    last_slot_ = nullptr;
  }
  return *this;
}

void TileMemory::clear() {
  if (arena_ && !slots_.empty()) {
    // Private anonymous pages read as zero again once given back.
    if (tav_os::discard_pages(arena_.data(), slots_.size() * TILE_BYTES) != 0) {
      for (auto& [tile, slot] : slots_) {
        for (std::size_t page = 0; page < PAGES; ++page) {
          if (slot.held.test(page)) std::memset(window(slot) + page * PAGE_BYTES, 0, PAGE_BYTES);
        }
      }
    }
  }
  slots_.clear();
  last_slot_ = nullptr;
}

std::expected<TileMemory::Slot*, TileMemoryRefusal> TileMemory::slot_for_writing(
    std::uint32_t tile, std::uint32_t address, std::size_t size) {
  if (address < BASE || address > END || size > END - address) {
    return std::unexpected(TileMemoryRefusal{
        TileMemoryRefusal::Kind::OutsideWindow,
        fmt::format("tile {}: {} bytes at 0x{:x} leave the window from 0x{:x} to 0x{:x}", tile,
                    size, address, BASE, END)});
  }
  if (last_slot_ != nullptr && last_tile_ == tile) return last_slot_;
  auto it = slots_.find(tile);
  if (it == slots_.end()) {
    if (slots_.size() == MAX_TILES) {
      return std::unexpected(TileMemoryRefusal{
          TileMemoryRefusal::Kind::TooManyTiles,
          fmt::format("tile {}: {} other tiles are already held", tile, MAX_TILES)});
    }
    if (!arena_) {
      std::expected<tav_os::ReservedPages, int> arena = reserve_arena();
      if (!arena) {
        return std::unexpected(TileMemoryRefusal{
            TileMemoryRefusal::Kind::NoArena,
            fmt::format("tile {}: cannot reserve {} bytes for the arena: {}", tile, ARENA_BYTES,
                        tav_os::os_error_message(arena.error()))});
      }
      arena_ = std::move(*arena);
    }
    it = slots_.emplace(tile, Slot{.index = slots_.size(), .used = 0, .held = {}}).first;
  }
  last_tile_ = tile;
  last_slot_ = &it->second;
  return last_slot_;
}

const TileMemory::Slot* TileMemory::find(std::uint32_t tile) const {
  const auto it = slots_.find(tile);
  return it == slots_.end() ? nullptr : &it->second;
}

// Pages that come in are faulted in together, a run at a time, rather than
// one fault per page.
void TileMemory::hold(Slot& slot, std::size_t first, std::size_t end,
                      const std::bitset<PAGES>& wanted) {
  for (std::size_t page = first; page < end;) {
    if (!wanted.test(page) || slot.held.test(page)) {
      ++page;
      continue;
    }
    const std::size_t run = page;
    while (page < end && wanted.test(page) && !slot.held.test(page)) slot.held.set(page++);
    fault_in(window(slot) + run * PAGE_BYTES, (page - run) * PAGE_BYTES);
  }
}

// Makes pages [first, end) of `slot` zero and no longer held. The arena's
// pages are private and anonymous, so a page given back reads as zero; where
// the system pages are larger than ours, or the kernel refuses, they are
// cleared in place instead.
void TileMemory::release_pages(Slot& slot, std::size_t first, std::size_t end) {
  std::uint8_t* bytes = window(slot) + first * PAGE_BYTES;
  const std::size_t size = (end - first) * PAGE_BYTES;
  if (tav_os::page_size() != PAGE_BYTES || tav_os::discard_pages(bytes, size) != 0) {
    std::memset(bytes, 0, size);
  }
  for (std::size_t page = first; page < end; ++page) slot.held.reset(page);
}

std::expected<std::span<std::uint8_t>, TileMemoryRefusal> TileMemory::place(std::uint32_t tile,
                                                                            std::uint32_t address,
                                                                            std::size_t size) {
  std::expected<Slot*, TileMemoryRefusal> found = slot_for_writing(tile, address, size);
  if (!found) return std::unexpected(std::move(found.error()));
  Slot& slot = **found;
  const std::uint32_t start = address - BASE;
  const auto end = static_cast<std::uint32_t>(start + size);
  if (size > 0)
    hold(slot, start / PAGE_BYTES, (end - 1) / PAGE_BYTES + 1, std::bitset<PAGES>{}.set());
  slot.used = std::max(slot.used, end);
  return std::span<std::uint8_t>(window(slot) + start, size);
}

std::expected<void, TileMemoryRefusal> TileMemory::write(std::uint32_t tile, std::uint32_t address,
                                                         std::span<const std::uint8_t> bytes) {
  return write_strided(tile, address,
                       StridedBytes{.first = bytes.data(),
                                    .length = bytes.size(),
                                    .stride = bytes.size(),
                                    .count = bytes.empty() ? 0u : 1u});
}

std::expected<void, TileMemoryRefusal> TileMemory::write_strided(std::uint32_t tile,
                                                                 std::uint32_t address,
                                                                 const StridedBytes& bytes) {
  // The total is checked against the window before it is multiplied out.
  const std::size_t size = bytes.length == 0 || bytes.count <= TILE_BYTES / bytes.length
                               ? bytes.length * bytes.count
                               : TILE_BYTES + 1;
  std::expected<Slot*, TileMemoryRefusal> found = slot_for_writing(tile, address, size);
  if (!found) return std::unexpected(std::move(found.error()));
  Slot& slot = **found;
  const std::size_t start = address - BASE;
  const std::size_t end = start + size;
  slot.used = std::max(slot.used, static_cast<std::uint32_t>(end));
  if (size == 0) return {};

  // Calls `piece(page, at, from, length)` for each part of a run that lies
  // on one page: `length` bytes from `from` go to window offset `at`.
  const auto for_each_piece = [&](auto&& piece) {
    std::size_t at = start;
    for (std::size_t run = 0; run < bytes.count; ++run) {
      const std::uint8_t* from = bytes.first + run * bytes.stride;
      std::size_t left = bytes.length;
      while (left > 0) {
        const std::size_t page = at / PAGE_BYTES;
        const std::size_t length = std::min(left, (page + 1) * PAGE_BYTES - at);
        piece(page, at, from, length);
        at += length;
        from += length;
        left -= length;
      }
    }
  };

  // Which pages get a byte other than zero: once a page has one, the rest
  // of its bytes are copied without being looked at.
  std::bitset<PAGES> data;
  for_each_piece([&](std::size_t page, std::size_t, const std::uint8_t* from, std::size_t length) {
    if (!data.test(page) && !all_zero(from, length)) data.set(page);
  });

  const std::size_t first_page = start / PAGE_BYTES;
  const std::size_t end_page = (end - 1) / PAGE_BYTES + 1;
  hold(slot, first_page, end_page, data);

  std::uint8_t* const base = window(slot);
  for_each_piece(
      [&](std::size_t page, std::size_t at, const std::uint8_t* from, std::size_t length) {
        if (data.test(page)) std::memcpy(base + at, from, length);
      });

  // Zeros over held pages: pages they cover whole are given back, a run at
  // a time; on the others they are cleared where they fall.
  std::size_t covered = end_page;  // first page of the run being given back
  for (std::size_t page = first_page; page <= end_page; ++page) {
    const bool zeros_over_held = page < end_page && !data.test(page) && slot.held.test(page);
    const std::size_t from = std::max(start, page * PAGE_BYTES);
    const std::size_t to = std::min(end, (page + 1) * PAGE_BYTES);
    const bool whole = zeros_over_held && to - from == PAGE_BYTES;
    if (whole && covered == end_page) covered = page;
    if (!whole && covered != end_page) {
      release_pages(slot, covered, page);
      covered = end_page;
    }
    if (zeros_over_held && !whole) std::memset(base + from, 0, to - from);
  }
  return {};
}

std::vector<std::uint8_t> TileMemory::read(std::uint32_t tile, std::uint32_t address,
                                           std::size_t size) const {
  assert(address >= BASE && address <= END && size <= END - address);
  std::vector<std::uint8_t> out(size, 0);
  const Slot* slot = find(tile);
  if (slot == nullptr || address < BASE || size == 0) return out;
  const std::size_t start = address - BASE;
  const std::size_t end = std::min<std::size_t>(start + size, slot->used);
  // Only held pages are copied: the others are zero, and reading them would
  // map pages for nothing.
  for (std::size_t at = start; at < end;) {
    const std::size_t page = at / PAGE_BYTES;
    const std::size_t to = std::min(end, (page + 1) * PAGE_BYTES);
    if (slot->held.test(page)) std::memcpy(out.data() + (at - start), window(*slot) + at, to - at);
    at = to;
  }
  return out;
}

std::uint32_t TileMemory::written_end(std::uint32_t tile) const {
  const Slot* slot = find(tile);
  return BASE + (slot == nullptr ? 0 : slot->used);
}

std::size_t TileMemory::stored_bytes() const {
  std::size_t total = 0;
  for (const auto& [tile, slot] : slots_) total += slot.used;
  return total;
}

std::size_t TileMemory::held_pages() const {
  std::size_t total = 0;
  for (const auto& [tile, slot] : slots_) total += slot.held.count();
  return total;
}

}  // namespace tav_emulator
