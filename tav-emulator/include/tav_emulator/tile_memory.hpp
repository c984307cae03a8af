// The card's tile memory: every tile's window from 0x4C000 to 0xE8000, kept
// in one reserved arena so that a load writes each byte once, into place,
// and resident memory follows the data written, not the zeros around it.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tav_os/pages.hpp"

namespace tav_emulator {

// Why tile memory refused a write; `reason` names the tile and the values.
struct [[nodiscard]] TileMemoryRefusal {
  enum class Kind {
    OutsideWindow,  // the range leaves [BASE, END)
    TooManyTiles,   // MAX_TILES other tiles are already held
    NoArena,        // the system refused to reserve the arena
  };
  Kind kind;
  std::string reason;
};

// `count` runs of `length` bytes each, `stride` bytes apart from `first`,
// written end to end: how frames carry an image between their headers.
struct StridedBytes {
  const std::uint8_t* first = nullptr;
  std::size_t length = 0;
  std::size_t stride = 0;
  std::size_t count = 0;
};

// Tiles get a slot of the arena when they are first written, in that order.
// For each, the bytes from the bottom of tile memory up to the highest byte
// written count as stored; unwritten memory reads as zero. The arena is
// reserved on the first write. Each 4 KiB page of a window is either held
// (resident, with the bytes written) or not (reads as zero, costs nothing):
// a write brings in only the pages it gives a byte other than zero, and
// zeros written over a held page clear it, giving the page back when they
// cover all of it.
class TileMemory {
 public:
  static constexpr std::uint32_t BASE = 0x4C000;
  static constexpr std::uint32_t END = 0xE8000;
  static constexpr std::size_t TILE_BYTES = END - BASE;
  // Most tiles one load can write: the bootloader on up to 2048 initialised
  // tiles, and an image on as many received ones, which may be numbered
  // differently.
  static constexpr std::size_t MAX_TILES = 4096;
  // The unit in which held memory is recorded.
  static constexpr std::size_t PAGE_BYTES = 4096;
  static constexpr std::size_t PAGES = TILE_BYTES / PAGE_BYTES;
  static_assert(TILE_BYTES % PAGE_BYTES == 0);

  TileMemory() = default;
  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  // Forgets every tile and gives their pages back; the arena stays reserved.
  void clear();

  // Room for `size` bytes at `address` on `tile`, faulted in and held, to
  // be filled by the caller; valid until clear(). Refused when the range
  // leaves [BASE, END), MAX_TILES other tiles are already held, or the arena
  // cannot be reserved.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, TileMemoryRefusal> place(
      std::uint32_t tile, std::uint32_t address, std::size_t size);
  // Writes `bytes` at `address` on `tile`; refused as place() is. Pages that
  // receive only zeros are not brought in.
  [[nodiscard]] std::expected<void, TileMemoryRefusal> write(std::uint32_t tile,
                                                             std::uint32_t address,
                                                             std::span<const std::uint8_t> bytes);
  // write() of the runs of `bytes` laid end to end from `address`, without
  // gathering them first.
  [[nodiscard]] std::expected<void, TileMemoryRefusal> write_strided(std::uint32_t tile,
                                                                     std::uint32_t address,
                                                                     const StridedBytes& bytes);

  // `size` bytes from `address` (zeros where nothing was written); the range
  // must lie within [BASE, END).
  std::vector<std::uint8_t> read(std::uint32_t tile, std::uint32_t address, std::size_t size) const;
  // One past the highest address written on `tile` (BASE when none).
  std::uint32_t written_end(std::uint32_t tile) const;
  std::size_t tile_count() const { return slots_.size(); }
  // Bytes from the bottom of tile memory up to the highest byte written,
  // over all tiles, zeros included.
  std::size_t stored_bytes() const;
  // Pages held for all tiles: those that received a byte other than zero,
  // or were placed, and were not cleared since.
  std::size_t held_pages() const;

 private:
  struct Slot {
    std::size_t index = 0;   // position in the arena
    std::uint32_t used = 0;  // bytes from BASE up to the highest byte written
    // Pages in the arena that may hold bytes other than zero; every other
    // page of the window is zero.
    std::bitset<PAGES> held;
  };

  [[nodiscard]] std::expected<Slot*, TileMemoryRefusal> slot_for_writing(std::uint32_t tile,
                                                                         std::uint32_t address,
                                                                         std::size_t size);
  // Faults in the pages of [first, end) named in `wanted` that `slot` does
  // not hold yet, and holds them.
  void hold(Slot& slot, std::size_t first, std::size_t end, const std::bitset<PAGES>& wanted);
  void release_pages(Slot& slot, std::size_t first, std::size_t end);
  const Slot* find(std::uint32_t tile) const;
  std::uint8_t* window(const Slot& slot) const { return arena_.data() + slot.index * TILE_BYTES; }

  tav_os::ReservedPages arena_;  // MAX_TILES windows, or none until the first write
  std::unordered_map<std::uint32_t, Slot> slots_;
  // The last tile written, so a tile's frames find their slot at once.
  std::uint32_t last_tile_ = 0;
  Slot* last_slot_ = nullptr;
};

}  // namespace tav_emulator
