// ExchangeBufferGuard: parks the exchange buffer controls and two CCSR bits
// and writes the operational values back.
#include "tav_driver/exchange_buffer_guard.hpp"

#include <utility>

namespace tav_driver {
namespace {

// The operational value of each instance is fixed, never read from the card:
// request id 0 for the primary group, 1 for the rest.
constexpr std::array<std::uint32_t, xb::INSTANCE_COUNT> operational_values() {
  // Integer division assigns the group. With a PRIMARY_COUNT of 4, instances 0–3 get
  // xb::control(0) and instances 4–7 get xb::control(1).
  std::array<std::uint32_t, xb::INSTANCE_COUNT> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = xb::control(static_cast<std::uint32_t>(i / xb::PRIMARY_COUNT));
  }
  return values;
}

}  // namespace

ExchangeBufferGuard::ExchangeBufferGuard(const Device& device, std::uint32_t saved_ccsr)
    : device_(&device), operational_(operational_values()), saved_ccsr_(saved_ccsr) {}

// Reads CCSR first, so the saved value is the one from before parking. It then parks every
// instance and keeps only the CCSR_PARKED_MASK bits. A failure partway through returns no guard,
// so nothing is written back.
std::expected<ExchangeBufferGuard, DriverError> ExchangeBufferGuard::create(const Device& device) {
  std::expected<std::uint32_t, DriverError> ccsr = device.read_config(CCSR_REGISTER);
  if (!ccsr) return std::unexpected(std::move(ccsr.error()));
  for (std::size_t i = 0; i < xb::INSTANCE_COUNT; ++i) {
    if (auto parked = device.write_config(xb::address(i), xb::PARKED); !parked) {
      return std::unexpected(std::move(parked.error()));
    }
  }
  if (auto written = device.write_config(CCSR_REGISTER, *ccsr & CCSR_PARKED_MASK); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The value read here is dropped, and only a failed read is reported.
  if (auto read_back = device.read_config(CCSR_REGISTER); !read_back) {
    return std::unexpected(std::move(read_back.error()));
  }
  return ExchangeBufferGuard(device, *ccsr);
}

// A moved-from guard has a null device_, so its destructor restores nothing and the card is
// restored only once.
ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  // Any error from restoring is discarded here.
  if (device_ != nullptr) (void)restore_all();
}

// Writes back only the primary group and leaves CCSR alone. It stops at the first failed write.
std::expected<void, DriverError> ExchangeBufferGuard::restore_primary() const {
  for (std::size_t i = 0; i < xb::PRIMARY_COUNT; ++i) {
    if (auto written = device_->write_config(xb::address(i), operational_[i]); !written) {
      return written;
    }
  }
  return {};
}

// Writes the instances first, then the saved CCSR, then reads CCSR back. The first failure returns
// and leaves every later instance parked.
std::expected<void, DriverError> ExchangeBufferGuard::restore_all() const {
  for (std::size_t i = 0; i < xb::INSTANCE_COUNT; ++i) {
    if (auto written = device_->write_config(xb::address(i), operational_[i]); !written) {
      return written;
    }
  }
  if (auto written = device_->write_config(CCSR_REGISTER, saved_ccsr_); !written) return written;
  if (auto read_back = device_->read_config(CCSR_REGISTER); !read_back) {
    return std::unexpected(std::move(read_back.error()));
  }
  return {};
}

}  // namespace tav_driver
