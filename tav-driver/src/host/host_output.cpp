// Allocating an invocation's output string.
#include "host_output.hpp"

#include <fmt/format.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "tav_driver/host_data.hpp"

namespace tav_driver {

// The size is the furthest end over all output slices. Slices ending at 8 and 24 give a 24-byte
// string.
std::expected<std::vector<std::uint8_t>, DriverError> new_output_string(
    const tav_package::HostCall& call) {
  const std::uint64_t size = host_data_size(call.outputs);
  const auto refused = [&] {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} output of {} bytes cannot be allocated", call.name, size)));
  };
  // vector(size) throws length_error above max_size and bad_alloc when memory runs out; both
  // become an invalid error that names the size.
  try {
    return std::vector<std::uint8_t>(size);
  } catch (const std::bad_alloc&) {
    return refused();
  } catch (const std::length_error&) {
    return refused();
  }
}

}  // namespace tav_driver
