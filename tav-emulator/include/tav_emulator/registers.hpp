// Offsets and value forms of the card registers the emulated card gives a
// behaviour to; every other offset of the window is a plain register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tav_emulator {

inline constexpr std::size_t WINDOW_SIZE = 0x80000;
inline constexpr std::uint32_t LAST_REGISTER = 0x7FFFC;

inline constexpr std::uint32_t CCSR = 0x2000;
inline constexpr std::uint32_t HSP_SYNC_A = 0x302C;  // load protocol marks
inline constexpr std::uint32_t HSP_SYNC_B = 0x3030;  // host exchange marks
// Written with 0x800 before a transport or page is attached.
inline constexpr std::uint32_t ATTACH_PREPARE = 0x3044;

inline constexpr std::size_t EXCHANGE_CONTROLS = 16;

// Offset of exchange buffer control instance `instance` (0 to 15).
constexpr std::uint32_t exchange_control_offset(std::size_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * static_cast<std::uint32_t>(instance)
                      : 0x1B804 + 0x400 * static_cast<std::uint32_t>(instance - 8);
}

// The control value for a request id: bit 1, and the id's low six bits in
// each of the four fields at bits 3, 9, 15 and 21.
constexpr std::uint32_t exchange_control_value(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  return 0x2u | (id << 3) | (id << 9) | (id << 15) | (id << 21);
}

inline constexpr std::uint32_t EXCHANGE_PARKED = exchange_control_value(0x3F);

// The instance whose control register sits at `offset`, if any.
constexpr std::optional<std::size_t> exchange_control_instance(std::uint32_t offset) {
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) {
    if (exchange_control_offset(i) == offset) return i;
  }
  return std::nullopt;
}

static_assert(exchange_control_offset(0) == 0x5404);
static_assert(exchange_control_offset(8) == 0x1B804);
static_assert(exchange_control_value(0) == 0x2);

}  // namespace tav_emulator
