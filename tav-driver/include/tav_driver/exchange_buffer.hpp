// The register arithmetic of the exchange buffer controls and the CCSR bits
// parked with them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tav_driver {

// Register arithmetic of the sixteen exchange buffer control registers;
// instances 0 to 7 are the primary group.
namespace xb {
inline constexpr std::size_t INSTANCE_COUNT = 16;
inline constexpr std::size_t PRIMARY_COUNT = 8;

// Offset of instance 0..15's control register.
constexpr std::uint32_t address(std::size_t instance) {
  return instance < PRIMARY_COUNT
             ? 0x5404 + 0x400 * static_cast<std::uint32_t>(instance)
             : 0x1B804 + 0x400 * static_cast<std::uint32_t>(instance - PRIMARY_COUNT);
}

// Bit 1, and the low 6 bits of `request_id` in each of the fields at bits
// 3-8, 9-14, 15-20 and 21-26.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t field = request_id & 0x3F;
  return 0x2 | (field << 3) | (field << 9) | (field << 15) | (field << 21);
}

// The value parking every instance while a guard is active.
inline constexpr std::uint32_t PARKED = control(0x3F);

static_assert(address(0) == 0x5404 && address(7) == 0x7004);
static_assert(address(8) == 0x1B804 && address(15) == 0x1D404);
static_assert(control(0) == 0x2);
static_assert(control(1) == 0x0020820A);
static_assert(PARKED == 0x07FFFFFA);
}  // namespace xb

// CCSR bits 1 and 10 are cleared while a guard is active.
inline constexpr std::uint32_t CCSR_PARKED_MASK = 0xFFFFFBFD;

}  // namespace tav_driver
