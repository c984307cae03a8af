// Registers and values of application loading: the hardware autoloader and
// the load handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tav_driver {

// Cleared before the prefix is streamed, read back every 32 prefix words,
// and given the two operation commands; AUTOLOADER_BUSY reads 1 while an
// operation runs.
inline constexpr std::uint32_t AUTOLOADER_CONTROL = 0x2068;
// Receives the description of each of the two operations.
inline constexpr std::uint32_t AUTOLOADER_ZONE = 0x206C;
// Receives the prefix, one 32-bit word per write.
inline constexpr std::uint32_t AUTOLOADER_DATA = 0x2070;
inline constexpr std::uint32_t AUTOLOADER_BUSY = 0x100;

// Zone of the first operation; the prefix size in KiB goes at bit 10.
inline constexpr std::uint32_t AUTOLOADER_PREFIX_ZONE = 0x2000000;
// Zone of the second operation, ORed with the prefix size in KiB.
inline constexpr std::uint32_t AUTOLOADER_TILE_ZONE = 0x209C000;
// Command bits of the first operation, ORed with the load pointer.
inline constexpr std::uint32_t AUTOLOADER_PREFIX_COMMAND = 0x100100;
// Command bit of the second operation; the tile count minus one goes at bit 9.
inline constexpr std::uint32_t AUTOLOADER_TILE_COMMAND = 0x100;
inline constexpr std::uint32_t AUTOLOADER_TILE_COUNT_SHIFT = 9;
inline constexpr std::uint32_t AUTOLOADER_TILE_COUNT_MASK = 0x7FF;  // bits 9 to 19
// Both commands carry the load pointer in bits 0 to 5.
inline constexpr std::uint32_t AUTOLOADER_LOAD_POINTER_MASK = 0x3F;
// The control register is read back after every this many prefix words.
inline constexpr std::size_t AUTOLOADER_READBACK_WORDS = 32;

inline constexpr std::size_t AUTOLOADER_MAX_TILES = 2048;
inline constexpr std::size_t AUTOLOADER_PREFIX_UNIT = 1024;
inline constexpr std::size_t AUTOLOADER_MAX_PREFIX = 4096;

// Each autoloader operation must finish within this; its status is polled
// every AUTOLOADER_POLL_INTERVAL.
inline constexpr std::chrono::nanoseconds AUTOLOADER_TIMEOUT = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds AUTOLOADER_POLL_INTERVAL = std::chrono::microseconds(100);

// Written once before the transport is attached.
inline constexpr std::uint32_t LOAD_SETUP_REGISTER = 0x3044;
inline constexpr std::uint32_t LOAD_SETUP_VALUE = 0x800;

}  // namespace tav_driver
