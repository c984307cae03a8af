// The card registers the rules (and the emulated card) give a behaviour to,
// under the short names they use; every value is the driver's definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tav_driver/exchange_buffer.hpp"
#include "tav_driver/loader_registers.hpp"
#include "tav_driver/registers.hpp"

namespace tav_rules {

inline constexpr std::size_t WINDOW_SIZE = tav_driver::CONFIG_WINDOW_SIZE;
inline constexpr std::uint32_t LAST_REGISTER = tav_driver::LAST_CONFIG_OFFSET;

inline constexpr std::uint32_t CCSR = tav_driver::CCSR_REGISTER;
inline constexpr std::uint32_t HSP_SYNC_A = tav_driver::HSP_SYNC_CONTROL_A;  // load protocol marks
inline constexpr std::uint32_t HSP_SYNC_B = tav_driver::HSP_SYNC_CONTROL_B;  // host exchange marks
// Written with 0x800 before a transport or page is attached.
inline constexpr std::uint32_t ATTACH_PREPARE = tav_driver::LOAD_SETUP_REGISTER;

inline constexpr std::size_t EXCHANGE_CONTROLS = tav_driver::xb::INSTANCE_COUNT;

// Offset of exchange buffer control instance `instance` (0 to 15).
constexpr std::uint32_t exchange_control_offset(std::size_t instance) {
  return tav_driver::xb::address(instance);
}

// The control value for a request id.
constexpr std::uint32_t exchange_control_value(std::uint32_t request_id) {
  return tav_driver::xb::control(request_id);
}

inline constexpr std::uint32_t EXCHANGE_PARKED = tav_driver::xb::PARKED;

// The instance whose control register sits at `offset`, if any.
constexpr std::optional<std::size_t> exchange_control_instance(std::uint32_t offset) {
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) {
    if (exchange_control_offset(i) == offset) return i;
  }
  return std::nullopt;
}

}  // namespace tav_rules
