// The configuration register window and the registers the device layer uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tav_driver {

// The card's configuration register window ("configuration BAR"), mapped
// shared from the device node at file offset 0.
inline constexpr std::size_t CONFIG_WINDOW_SIZE = 0x80000;
// The last valid register offset; registers are 32 bits wide and aligned.
inline constexpr std::uint32_t LAST_CONFIG_OFFSET = 0x7FFFC;

inline constexpr std::uint32_t CCSR_REGISTER = 0x2000;
// The two HSP synchronisation control registers that carry marks.
inline constexpr std::uint32_t HSP_SYNC_CONTROL_A = 0x302C;
inline constexpr std::uint32_t HSP_SYNC_CONTROL_B = 0x3030;

}  // namespace tav_driver
