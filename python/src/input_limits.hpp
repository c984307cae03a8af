// The most bytes a stream (a FIFO, a device, a pipe) given for each input
// the module reads may hold; a regular file is read by its size. A package
// has no number here: the reader reads exactly the message its segment table
// declares, as the tools do.
#pragma once

#include <cstdint>

namespace tav_python {

// A configuration image writes registers of the card's 512 KiB window, 8
// bytes a write: 64 MiB is every register written sixty times over, far past
// any bring-up, while a stream that never ends is refused within a second.
inline constexpr std::uint64_t CONFIGURATION_LIMIT = std::uint64_t{64} << 20;
// A bootloader's loaded image fits the 4 KiB descriptor area; the rest of
// the ELF file is headers, symbols and debugging sections, which a build
// with full debugging information keeps well under this.
inline constexpr std::uint64_t BOOTLOADER_LIMIT = std::uint64_t{64} << 20;

}  // namespace tav_python
