// The card's tile memory in one reserved arena.
#include "tav_emulator/tile_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace tav_emulator {
namespace {

constexpr std::size_t ARENA_BYTES = TileMemory::MAX_TILES * TileMemory::TILE_BYTES;

std::uintptr_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
}

// Reserves address space only: pages come when they are first written.
// Huge pages stay off, since one would span three tile windows and fault in
// memory no tile wrote.
std::uint8_t* reserve_arena() {
  void* arena = ::mmap(nullptr, ARENA_BYTES, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena == MAP_FAILED) return nullptr;
  (void)::madvise(arena, ARENA_BYTES, MADV_NOHUGEPAGE);
  return static_cast<std::uint8_t*>(arena);
}

// Faults in the pages under [bytes, bytes + size) in one request rather than
// one fault per page; where the kernel cannot, the copy faults them anyway.
void fault_in(std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return;
  const std::uintptr_t mask = page_size() - 1;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(bytes) & ~mask;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(bytes) + size + mask) & ~mask;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

}  // namespace

TileMemory::~TileMemory() { release(); }

TileMemory::TileMemory(TileMemory&& other) noexcept
    : arena_(std::exchange(other.arena_, nullptr)), slots_(std::move(other.slots_)) {
  other.slots_.clear();
  other.last_slot_ = nullptr;
}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  if (this != &other) {
    release();
    arena_ = std::exchange(other.arena_, nullptr);
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    other.last_slot_ = nullptr;
    last_slot_ = nullptr;
  }
  return *this;
}

void TileMemory::release() noexcept {
  if (arena_ != nullptr) ::munmap(arena_, ARENA_BYTES);
  arena_ = nullptr;
}

void TileMemory::clear() {
  if (arena_ != nullptr && !slots_.empty()) {
    // Private anonymous pages read as zero again once given back.
    if (::madvise(arena_, slots_.size() * TILE_BYTES, MADV_DONTNEED) != 0) {
      for (const auto& [tile, slot] : slots_) std::memset(window(slot), 0, slot.used);
    }
  }
  slots_.clear();
  last_slot_ = nullptr;
}

TileMemory::Slot* TileMemory::slot_for_writing(std::uint32_t tile) {
  if (last_slot_ != nullptr && last_tile_ == tile) return last_slot_;
  auto it = slots_.find(tile);
  if (it == slots_.end()) {
    if (slots_.size() == MAX_TILES) return nullptr;
    if (arena_ == nullptr && (arena_ = reserve_arena()) == nullptr) return nullptr;
    it = slots_.emplace(tile, Slot{.index = slots_.size(), .used = 0}).first;
  }
  last_tile_ = tile;
  last_slot_ = &it->second;
  return last_slot_;
}

const TileMemory::Slot* TileMemory::find(std::uint32_t tile) const {
  const auto it = slots_.find(tile);
  return it == slots_.end() ? nullptr : &it->second;
}

std::optional<std::span<std::uint8_t>> TileMemory::place(std::uint32_t tile, std::uint32_t address,
                                                         std::size_t size) {
  if (address < BASE || address > END || size > END - address) return std::nullopt;
  Slot* slot = slot_for_writing(tile);
  if (slot == nullptr) return std::nullopt;
  const std::uint32_t start = address - BASE;
  const auto end = static_cast<std::uint32_t>(start + size);
  std::uint8_t* bytes = window(*slot) + start;
  // Pages below `used` are already in; only new ones are asked for.
  if (end > slot->used) {
    const std::uint32_t fresh = std::max(start, slot->used);
    fault_in(window(*slot) + fresh, end - fresh);
    slot->used = end;
  }
  return std::span<std::uint8_t>(bytes, size);
}

bool TileMemory::write(std::uint32_t tile, std::uint32_t address,
                       std::span<const std::uint8_t> bytes) {
  const std::optional<std::span<std::uint8_t>> room = place(tile, address, bytes.size());
  if (!room) return false;
  if (!bytes.empty()) std::memcpy(room->data(), bytes.data(), bytes.size());
  return true;
}

std::vector<std::uint8_t> TileMemory::read(std::uint32_t tile, std::uint32_t address,
                                           std::size_t size) const {
  assert(address >= BASE && address <= END && size <= END - address);
  std::vector<std::uint8_t> out(size, 0);
  const Slot* slot = find(tile);
  if (slot == nullptr || address < BASE) return out;
  const std::size_t start = address - BASE;
  if (start >= slot->used) return out;
  // Only what was written is copied, so reading never faults in fresh pages.
  const std::size_t available = std::min(size, slot->used - start);
  std::memcpy(out.data(), window(*slot) + start, available);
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

}  // namespace tav_emulator
