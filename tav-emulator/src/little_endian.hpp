// Explicit little-endian decoding and encoding of the records the card reads
// from and writes into host memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tav_emulator::le {

inline std::uint32_t u32(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  }
  return v;
}

inline std::uint64_t u64(std::span<const std::byte> bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  }
  return v;
}

inline void put_u32(std::span<std::byte> bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
  }
}

}  // namespace tav_emulator::le
