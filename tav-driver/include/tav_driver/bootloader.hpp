// The tile bootloader image: the one loadable segment a bootloader ELF file
// places at tile address 0x4C000, zero-padded to whole KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "tav_driver/driver_error.hpp"

namespace tav_driver {

// The bootloader ELF file's name, as an SDK ships it (below bin/tav/ of the
// SDK's root).
inline constexpr std::string_view BOOTLOADER_FILE_NAME = "tile_bootloader_cc_tav21.elf";
// The virtual address that identifies the bootloader segment.
inline constexpr std::uint64_t BOOTLOADER_LOAD_ADDRESS = 0x4C000;
// The descriptor area the image must fit into.
inline constexpr std::size_t DESCRIPTOR_AREA_SIZE = 4096;
// The image is zero-padded to a multiple of this.
inline constexpr std::size_t BOOTLOADER_PADDING_UNIT = 1024;

// Takes the file bytes (not the memory image) of the one PT_LOAD header at
// BOOTLOADER_LOAD_ADDRESS with a non-zero memory size and pads them with
// zeros to the next multiple of BOOTLOADER_PADDING_UNIT. Errors: Elf for
// what the ELF reader refuses; Invalid "multiple bootloader load segments",
// "missing bootloader segment" or "bootloader exceeds descriptor area".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> bootloader_image(
    std::span<const std::uint8_t> bootloader_elf);

}  // namespace tav_driver
