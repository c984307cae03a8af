// The output string of one invocation, allocated once at its final length.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "tav_driver/driver_error.hpp"
#include "tav_package/application.hpp"

namespace tav_driver {

// host_data_size(call.outputs) zero bytes. The package rules bound slice
// offsets only by 64 bits, so an allocation that cannot be made is an error
// value rather than an exception escaping the library.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> new_output_string(
    const tav_package::HostCall& call);

}  // namespace tav_driver
