// The most bytes a stream (a FIFO, a device, a pipe) given for each input
// the module reads may hold; a regular file is read by its size. A package
// has no number here: the reader reads exactly the message its segment table
// declares, as the tools do.
#pragma once

#include <cstdint>

namespace tav_python {

// INTERIM values until the shared ones land with the bounded reader.
inline constexpr std::uint64_t CONFIGURATION_LIMIT = std::uint64_t{64} << 20;
inline constexpr std::uint64_t BOOTLOADER_LIMIT = std::uint64_t{64} << 20;

}  // namespace tav_python
