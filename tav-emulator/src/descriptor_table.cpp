// The descriptor-to-card table: chunks made under a lock, entries read and
// written atomically.
#include "tav_emulator/descriptor_table.hpp"

namespace tav_emulator {

// Chunks are freed only here, so a chunk pointer loaded by set, clear or find stays valid for the
// table's whole life.
DescriptorTable::~DescriptorTable() {
  for (auto& chunk : chunks_) delete chunk.load(std::memory_order_relaxed);
}

// Returns false for an fd outside 0 to MAX_DESCRIPTORS - 1. The fd picks chunk fd / CHUNK and
// entry fd % CHUNK.
bool DescriptorTable::set(int fd, Card* card) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= MAX_DESCRIPTORS) return false;
  const auto at = static_cast<std::size_t>(fd);
  std::atomic<Chunk*>& slot = chunks_[at / CHUNK];
  Chunk* chunk = slot.load(std::memory_order_acquire);
  // Double-checked creation: the lock is taken only when the chunk is missing. Loading again under
  // the lock stops two threads from each allocating a chunk for the same slot.
  if (chunk == nullptr) {
    const std::lock_guard guard(grow_);
    chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      chunk = new Chunk;
      // This release store pairs with the acquire loads in set, clear and find, so a thread that
      // sees the chunk also sees its initialised entries.
      slot.store(chunk, std::memory_order_release);
    }
  }
  chunk->cards[at % CHUNK].store(card, std::memory_order_release);
  return true;
}

void DescriptorTable::clear(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= MAX_DESCRIPTORS) return;
  const auto at = static_cast<std::size_t>(fd);
  Chunk* chunk = chunks_[at / CHUNK].load(std::memory_order_acquire);
  // A chunk that was never created holds no set entry, so there is nothing to clear.
  if (chunk != nullptr) chunk->cards[at % CHUNK].store(nullptr, std::memory_order_release);
}

// Returns null for an out-of-range fd, a chunk that was never created, and a cleared entry alike.
Card* DescriptorTable::find(int fd) const {
  if (fd < 0 || static_cast<std::size_t>(fd) >= MAX_DESCRIPTORS) return nullptr;
  const auto at = static_cast<std::size_t>(fd);
  const Chunk* chunk = chunks_[at / CHUNK].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : chunk->cards[at % CHUNK].load(std::memory_order_acquire);
}

}  // namespace tav_emulator
