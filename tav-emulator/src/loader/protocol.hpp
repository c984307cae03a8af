// The autoloader and load protocol constants under the short names the
// card's loader models use. Every value is the driver's definition of the
// protocol, the one home of each fact: the card's models check what the
// host sends against it, and the driver's own checks (encodings, static
// asserts, the load tests) keep it right.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tav_driver/bootloader.hpp"
#include "tav_driver/frame.hpp"
#include "tav_driver/loader.hpp"
#include "tav_driver/loader_registers.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/transport.hpp"

namespace tav_emulator::loader {

// Autoloader registers.
inline constexpr std::uint32_t CONTROL = tav_driver::AUTOLOADER_CONTROL;
inline constexpr std::uint32_t ZONE = tav_driver::AUTOLOADER_ZONE;
inline constexpr std::uint32_t DATA = tav_driver::AUTOLOADER_DATA;
inline constexpr std::uint32_t BUSY = tav_driver::AUTOLOADER_BUSY;
inline constexpr std::uint32_t PREFIX_COMMAND = tav_driver::AUTOLOADER_PREFIX_COMMAND;
inline constexpr std::uint32_t TILE_COMMAND = tav_driver::AUTOLOADER_TILE_COMMAND;
inline constexpr std::uint32_t LOAD_POINTER_MASK = tav_driver::AUTOLOADER_LOAD_POINTER_MASK;
inline constexpr std::uint32_t TILE_FIELD_SHIFT = tav_driver::AUTOLOADER_TILE_COUNT_SHIFT;
inline constexpr std::uint32_t TILE_FIELD_MASK = tav_driver::AUTOLOADER_TILE_COUNT_MASK;
inline constexpr std::uint32_t PREFIX_ZONE = tav_driver::AUTOLOADER_PREFIX_ZONE;  // KiB at bit 10
inline constexpr std::uint32_t TILE_ZONE = tav_driver::AUTOLOADER_TILE_ZONE;      // KiB at bit 0
// The prefix FIFO holds this many words between two status reads.
inline constexpr std::size_t FIFO_WORDS = tav_driver::AUTOLOADER_READBACK_WORDS;
inline constexpr std::size_t WORDS_PER_KIB = tav_driver::AUTOLOADER_PREFIX_UNIT / 4;
inline constexpr std::size_t MAX_PREFIX_WORDS = tav_driver::AUTOLOADER_MAX_PREFIX / 4;

// The load protocol.
inline constexpr std::uint32_t MARK_REGISTER = tav_driver::HSP_SYNC_CONTROL_A;
inline constexpr std::uint32_t SETUP_REGISTER = tav_driver::LOAD_SETUP_REGISTER;
inline constexpr std::uint32_t SETUP_VALUE = tav_driver::LOAD_SETUP_VALUE;
inline constexpr std::uint32_t TRANSPORT_SLOT = tav_driver::TRANSPORT_BUFFER_INDEX;
inline constexpr std::size_t SLOTS = tav_driver::TILES_PER_BATCH;
inline constexpr std::size_t SLOT_ENTRY_BYTES = tav_driver::SLOT_ENTRY_SIZE;
inline constexpr std::size_t SLOT_TABLE_BYTES = tav_driver::SLOT_TABLE_SIZE;
inline constexpr std::size_t FRAMES_START = tav_driver::FIRST_FRAME_OFFSET;
inline constexpr std::size_t FRAME_BYTES = tav_driver::FRAME_SIZE;
inline constexpr std::size_t PAYLOAD_OFFSET = tav_driver::FRAME_PAYLOAD_OFFSET;
inline constexpr std::size_t PAYLOAD_BYTES = tav_driver::FRAME_PAYLOAD;
inline constexpr std::size_t TRAILER_OFFSET = tav_driver::FRAME_TRAILER_OFFSET;
inline constexpr std::size_t TRAILER_BYTES = tav_driver::FRAME_TRAILER_SIZE;
inline constexpr std::uint32_t LAST_FRAME = tav_driver::LAST_FRAME_FLAG;
inline constexpr auto MAX_FRAMES = static_cast<std::uint32_t>(tav_driver::MAX_FRAMES_PER_TILE);
inline constexpr std::uint32_t IMAGE_ADDRESS = tav_driver::SECONDARY_LOADER_ADDRESS;
inline constexpr auto BOOTLOADER_ADDRESS =
    static_cast<std::uint32_t>(tav_driver::BOOTLOADER_LOAD_ADDRESS);

// Where a slot's entry and its two fields sit in the slot table.
constexpr std::size_t slot_offset_at(std::size_t slot) {
  return slot * SLOT_ENTRY_BYTES + offsetof(tav_driver::SlotEntry, offset);
}
constexpr std::size_t slot_frames_at(std::size_t slot) {
  return slot * SLOT_ENTRY_BYTES + offsetof(tav_driver::SlotEntry, frames);
}

}  // namespace tav_emulator::loader
