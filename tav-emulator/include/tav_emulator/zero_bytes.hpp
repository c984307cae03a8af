// Whether a run of bytes is all zero: the card asks it of every framed byte
// it keeps, so it is tested a block of eight words at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tav_emulator {

inline bool all_zero(const std::uint8_t* bytes, std::size_t size) {
  // One branch per 64 bytes: the eight words are OR-ed together, which the
  // compiler keeps in vector registers. A run that holds data usually shows
  // it in its first block, so the early exit is cheap too.
  constexpr std::size_t BLOCK = 64;
  std::size_t i = 0;
  for (; i + BLOCK <= size; i += BLOCK) {
    std::uint64_t w[8];
    std::memcpy(w, bytes + i, BLOCK);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  std::uint64_t any = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    any |= w;
  }
  for (; i < size; ++i) any |= bytes[i];
  return any == 0;
}

}  // namespace tav_emulator
