// The signal mask set before the device is opened.
#pragma once

#include <expected>

#include "tav_driver/driver_error.hpp"

namespace tav_driver {

// Blocks every blockable signal on the calling thread (and the threads it
// starts later); Io "block device interrupt signals" on failure.
[[nodiscard]] std::expected<void, DriverError> block_device_interrupt_signals();

}  // namespace tav_driver
