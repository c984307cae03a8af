// The card-side constants of the autoloader and the load protocol, written
// down here from the card's point of view rather than taken from the host
// library, so that a host constant that is wrong is caught, not mirrored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tav_emulator::loader {

// Autoloader registers.
inline constexpr std::uint32_t CONTROL = 0x2068;
inline constexpr std::uint32_t ZONE = 0x206C;
inline constexpr std::uint32_t DATA = 0x2070;
inline constexpr std::uint32_t BUSY = 0x100;
// Bit 20 marks the prefix operation; the tile operation carries the tile
// count minus one in bits 9 to 19. Both carry the load pointer in bits 0-5.
inline constexpr std::uint32_t PREFIX_COMMAND = 0x100100;
inline constexpr std::uint32_t TILE_COMMAND = 0x100;
inline constexpr std::uint32_t LOAD_POINTER_MASK = 0x3F;
inline constexpr std::uint32_t TILE_FIELD_SHIFT = 9;
inline constexpr std::uint32_t TILE_FIELD_MASK = 0x7FF;
inline constexpr std::uint32_t PREFIX_ZONE = 0x2000000;  // KiB at bit 10
inline constexpr std::uint32_t TILE_ZONE = 0x209C000;    // KiB at bit 0
// The prefix FIFO holds this many words between two status reads.
inline constexpr std::size_t FIFO_WORDS = 32;
inline constexpr std::size_t MAX_PREFIX_WORDS = 1024;
inline constexpr std::size_t WORDS_PER_KIB = 256;

// The load protocol.
inline constexpr std::uint32_t MARK_REGISTER = 0x302C;
inline constexpr std::uint32_t SETUP_REGISTER = 0x3044;
inline constexpr std::uint32_t SETUP_VALUE = 0x800;
inline constexpr std::uint32_t TRANSPORT_SLOT = 0;
inline constexpr std::size_t SLOTS = 64;
inline constexpr std::size_t SLOT_TABLE_BYTES = SLOTS * 8;
inline constexpr std::size_t FRAMES_START = 4096;
inline constexpr std::size_t FRAME_BYTES = 1024;
inline constexpr std::size_t PAYLOAD_OFFSET = 16;
inline constexpr std::size_t PAYLOAD_BYTES = 992;
inline constexpr std::size_t TRAILER_OFFSET = 1008;
inline constexpr std::size_t TRAILER_BYTES = 16;
inline constexpr std::uint32_t LAST_FRAME = 0x08000000;
inline constexpr std::uint32_t MAX_FRAMES = 643;
inline constexpr std::uint32_t IMAGE_ADDRESS = 0x4C010;
inline constexpr std::uint32_t BOOTLOADER_ADDRESS = 0x4C000;

}  // namespace tav_emulator::loader
