// Whether a run of bytes is all zero: the card asks it of every framed byte
// it keeps, so it must run at the speed of memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tav_emulator {

inline bool all_zero(const std::uint8_t* bytes, std::size_t size) {
  // The C library's memcmp compares with the widest vectors the processor
  // has, and stops at the first difference; the other side is a block of
  // zeros that stays in the first-level cache. It beats an OR of words,
  // which the compiler may keep to the baseline instruction set.
  static constexpr std::size_t BLOCK = 4096;
  alignas(64) static constexpr std::uint8_t ZEROS[BLOCK] = {};
  while (size > 0) {
    const std::size_t length = std::min(size, BLOCK);
    if (std::memcmp(bytes, ZEROS, length) != 0) return false;
    bytes += length;
    size -= length;
  }
  return true;
}

}  // namespace tav_emulator
