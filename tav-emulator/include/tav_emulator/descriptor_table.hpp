// Which emulated card each open descriptor belongs to, for a platform that
// serves several cards: written at open and close, read without a lock by
// every call that names a descriptor, from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace tav_emulator {

class Card;

class DescriptorTable {
 public:
  DescriptorTable() = default;
  ~DescriptorTable();
  DescriptorTable(const DescriptorTable&) = delete;
  DescriptorTable& operator=(const DescriptorTable&) = delete;

  // Records that `fd` belongs to `card`; false when `fd` is negative or
  // beyond the descriptors the table can hold (MAX_DESCRIPTORS).
  [[nodiscard]] bool set(int fd, Card* card);
  // Forgets `fd`: done before the descriptor is closed, so that a number the
  // system hands out again at once is never cleared by its old owner.
  void clear(int fd);
  // The card `fd` belongs to, or nullptr.
  Card* find(int fd) const;

  static constexpr std::size_t CHUNK = 256;
  static constexpr std::size_t CHUNKS = 4096;
  static constexpr std::size_t MAX_DESCRIPTORS = CHUNK * CHUNKS;

 private:
  struct Chunk {
    std::array<std::atomic<Card*>, CHUNK> cards{};
  };
  // Chunks are made on first use and kept until the table goes, so a reader
  // never sees one freed.
  std::array<std::atomic<Chunk*>, CHUNKS> chunks_{};
  std::mutex grow_;
};

}  // namespace tav_emulator
