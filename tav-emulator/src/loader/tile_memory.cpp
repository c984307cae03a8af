// Sparse per-tile memory of the emulated card.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "tav_emulator/loader_model.hpp"

namespace tav_emulator {

void TileMemory::write(std::uint32_t tile, std::uint32_t address,
                       std::span<const std::uint8_t> bytes) {
  assert(address >= BASE && address <= END && bytes.size() <= END - address);
  // Callers check ranges first; memory outside the window is never grown.
  if (address < BASE || address > END || bytes.size() > END - address) return;
  std::vector<std::uint8_t>& memory = tiles_[tile];
  const std::size_t start = address - BASE;
  if (memory.size() < start + bytes.size()) memory.resize(start + bytes.size(), 0);
  if (!bytes.empty()) std::memcpy(memory.data() + start, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> TileMemory::read(std::uint32_t tile, std::uint32_t address,
                                           std::size_t size) const {
  assert(address >= BASE && address <= END && size <= END - address);
  std::vector<std::uint8_t> out(size, 0);
  if (address < BASE) return out;
  const auto it = tiles_.find(tile);
  if (it == tiles_.end()) return out;
  const std::vector<std::uint8_t>& memory = it->second;
  const std::size_t start = address - BASE;
  if (start >= memory.size()) return out;
  const std::size_t available = std::min(size, memory.size() - start);
  std::memcpy(out.data(), memory.data() + start, available);
  return out;
}

std::uint32_t TileMemory::written_end(std::uint32_t tile) const {
  const auto it = tiles_.find(tile);
  return BASE + static_cast<std::uint32_t>(it == tiles_.end() ? 0 : it->second.size());
}

std::size_t TileMemory::stored_bytes() const {
  std::size_t total = 0;
  for (const auto& [tile, memory] : tiles_) total += memory.size();
  return total;
}

}  // namespace tav_emulator
