// Explicit little-endian decoding and encoding of the integers in the card's
// wire layouts (request records, slot tables, frames, recorded bytes),
// whatever the host's byte order. The one definition every layer uses.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tav_driver::le {

namespace detail {

template <class Byte>
concept Octet = std::same_as<Byte, std::byte> || std::same_as<Byte, std::uint8_t>;

template <class Int, Octet Byte>
constexpr Int load(const Byte* in) {
  Int value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) value |= static_cast<Int>(in[i]) << (8 * i);
  return value;
}

template <Octet Byte>
constexpr void store32(Byte* out, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<Byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace detail

// The 32- or 64-bit integer at byte `at`; the caller keeps `at` in bounds.
constexpr std::uint32_t u32(std::span<const std::byte> bytes, std::size_t at) {
  return detail::load<std::uint32_t>(bytes.data() + at);
}
constexpr std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return detail::load<std::uint32_t>(bytes.data() + at);
}
constexpr std::uint64_t u64(std::span<const std::byte> bytes, std::size_t at) {
  return detail::load<std::uint64_t>(bytes.data() + at);
}
constexpr std::uint64_t u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return detail::load<std::uint64_t>(bytes.data() + at);
}

constexpr void put_u32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
  detail::store32(bytes.data() + at, value);
}
constexpr void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  detail::store32(bytes.data() + at, value);
}

// The same on a raw pointer to four bytes.
constexpr std::uint32_t load_u32(const std::uint8_t* in) { return detail::load<std::uint32_t>(in); }
constexpr void store_u32(std::uint8_t* out, std::uint32_t value) { detail::store32(out, value); }

}  // namespace tav_driver::le
