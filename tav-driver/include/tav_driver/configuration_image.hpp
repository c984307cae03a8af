// The configuration image format: "TAVCFG1\0", a u32 record count, then
// (offset, value) u32 pairs, all little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tav_driver/driver_error.hpp"

namespace tav_driver {

inline constexpr std::array<std::uint8_t, 8> CONFIG_IMAGE_MAGIC{'T', 'A', 'V', 'C',
                                                                'F', 'G', '1', 0};
inline constexpr std::size_t CONFIG_IMAGE_HEADER_SIZE = 12;
inline constexpr std::size_t CONFIG_IMAGE_RECORD_SIZE = 8;

// The little-endian u32 at `offset`, or Invalid "truncated data" when fewer
// than four bytes remain there.
[[nodiscard]] std::expected<std::uint32_t, DriverError> read_u32(
    std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace tav_driver
