// The card's tile memory: every tile's window from 0x4C000 to 0xE8000, kept
// in one reserved arena so that a load writes each byte once, into place,
// and resident memory follows the bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tav_emulator {

// Tiles get a slot of the arena when they are first written, in that order.
// For each, the bytes from the bottom of tile memory up to the highest byte
// written count as stored; unwritten memory reads as zero. The arena is
// reserved on the first write and faulted in, on ordinary pages, only where
// bytes are written.
class TileMemory {
 public:
  static constexpr std::uint32_t BASE = 0x4C000;
  static constexpr std::uint32_t END = 0xE8000;
  static constexpr std::size_t TILE_BYTES = END - BASE;
  // Most tiles one load can write: the bootloader on up to 2048 initialised
  // tiles, and an image on as many received ones, which may be numbered
  // differently.
  static constexpr std::size_t MAX_TILES = 4096;

  TileMemory() = default;
  ~TileMemory();
  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  // Forgets every tile and gives their pages back; the arena stays reserved.
  void clear();

  // Room for `size` bytes at `address` on `tile`, faulted in and counted as
  // written, to be filled by the caller; valid until clear(). nullopt when
  // the range leaves [BASE, END), MAX_TILES tiles are already held, or the
  // arena cannot be reserved.
  std::optional<std::span<std::uint8_t>> place(std::uint32_t tile, std::uint32_t address,
                                               std::size_t size);
  // place() and one copy of `bytes`; false when place() gives no room.
  [[nodiscard]] bool write(std::uint32_t tile, std::uint32_t address,
                           std::span<const std::uint8_t> bytes);

  // `size` bytes from `address` (zeros where nothing was written); the range
  // must lie within [BASE, END).
  std::vector<std::uint8_t> read(std::uint32_t tile, std::uint32_t address, std::size_t size) const;
  // One past the highest address written on `tile` (BASE when none).
  std::uint32_t written_end(std::uint32_t tile) const;
  std::size_t tile_count() const { return slots_.size(); }
  // Bytes held for all tiles.
  std::size_t stored_bytes() const;

 private:
  struct Slot {
    std::size_t index = 0;   // position in the arena
    std::uint32_t used = 0;  // bytes from BASE up to the highest byte written
  };

  Slot* slot_for_writing(std::uint32_t tile);
  const Slot* find(std::uint32_t tile) const;
  std::uint8_t* window(const Slot& slot) const { return arena_ + slot.index * TILE_BYTES; }
  void release() noexcept;

  std::uint8_t* arena_ = nullptr;  // MAX_TILES windows, or null until the first write
  std::unordered_map<std::uint32_t, Slot> slots_;
  // The last tile written, so a tile's frames find their slot at once.
  std::uint32_t last_tile_ = 0;
  Slot* last_slot_ = nullptr;
};

}  // namespace tav_emulator
