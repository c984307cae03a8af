// ExchangeBufferGuard: parks the exchange buffer controls while the host
// sets up and writes the operational values back.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "tav_driver/device.hpp"
#include "tav_driver/driver_error.hpp"
#include "tav_driver/exchange_buffer.hpp"

namespace tav_driver {

// Parks the exchange buffer controls and two CCSR bits on a borrowed device
// and writes the operational values back; destruction runs restore_all once
// more, ignoring its result.
class ExchangeBufferGuard {
 public:
  // Saves CCSR, parks all sixteen instances, clears the CCSR bits and reads
  // CCSR back. On failure no guard exists and what was parked stays parked.
  [[nodiscard]] static std::expected<ExchangeBufferGuard, DriverError> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  // Writes the operational values of instances 0 to 7; CCSR stays parked.
  [[nodiscard]] std::expected<void, DriverError> restore_primary() const;
  // Writes the operational values of all sixteen, then the saved CCSR, and
  // reads CCSR back.
  [[nodiscard]] std::expected<void, DriverError> restore_all() const;

  const std::array<std::uint32_t, xb::INSTANCE_COUNT>& operational() const { return operational_; }
  std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device& device, std::uint32_t saved_ccsr);

  const Device* device_;  // null once moved from
  std::array<std::uint32_t, xb::INSTANCE_COUNT> operational_;
  std::uint32_t saved_ccsr_;
};

}  // namespace tav_driver
