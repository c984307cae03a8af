// The most each input file of a load can legitimately hold. A stream (a
// FIFO, a pipe, a device) is read up to these bounds and then refused, so an
// input that never ends cannot fill memory.
#pragma once

#include <cstdint>

namespace tav_driver {

// A configuration image: an 8-byte magic, a record count and 8-byte
// register writes; 64 MiB is eight million writes, far past any card's set-up.
inline constexpr std::uint64_t CONFIGURATION_IMAGE_MAX_BYTES = std::uint64_t{64} << 20;
// A bootloader ELF file: one loadable segment of at most 4096 bytes, with its
// headers, symbols and debug sections.
inline constexpr std::uint64_t BOOTLOADER_FILE_MAX_BYTES = std::uint64_t{1} << 20;

}  // namespace tav_driver
