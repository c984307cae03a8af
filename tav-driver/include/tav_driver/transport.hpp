// The loader's transport as the card reads it: the host buffer attached as
// buffer 0 for a whole load, opened by the slot table of the batch it holds
// (or filled with the sentinel after the last batch), the framed images
// after it. The one definition the loader, the card, the rules, the
// recorder and the tools use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tav_driver/little_endian.hpp"

namespace tav_driver {

// Tiles sent in one batch: one slot table entry each.
inline constexpr std::size_t TILES_PER_BATCH = 64;
// The transport: one host buffer attached as buffer 0 for the whole load.
inline constexpr std::size_t TRANSPORT_SIZE = 0x2842000;
inline constexpr std::uint32_t TRANSPORT_BUFFER_INDEX = 0;
// The slot table (one entry per tile of the batch) opens the transport; the
// framed images follow from FIRST_FRAME_OFFSET, back to back in slot order.
inline constexpr std::size_t SLOT_ENTRY_SIZE = 8;
inline constexpr std::size_t SLOT_TABLE_SIZE = TILES_PER_BATCH * SLOT_ENTRY_SIZE;
inline constexpr std::size_t FIRST_FRAME_OFFSET = 4096;
// After the last batch every transport byte is set to this.
inline constexpr std::uint8_t TRANSPORT_SENTINEL = 0xFF;

static_assert(SLOT_TABLE_SIZE <= FIRST_FRAME_OFFSET);

// One slot table entry: where the slot's framed image starts in the
// transport and how many frames it has.
struct SlotEntry {
  std::uint32_t offset = 0;
  std::uint32_t frames = 0;

  friend bool operator==(const SlotEntry&, const SlotEntry&) = default;
};
static_assert(sizeof(SlotEntry) == SLOT_ENTRY_SIZE);
static_assert(offsetof(SlotEntry, offset) == 0);
static_assert(offsetof(SlotEntry, frames) == 4);

// Little-endian encoding of one entry into its 8 bytes of the slot table.
void encode_slot_entry(const SlotEntry& entry, std::span<std::uint8_t, SLOT_ENTRY_SIZE> out);
SlotEntry decode_slot_entry(std::span<const std::uint8_t, SLOT_ENTRY_SIZE> in);

// The entry of `slot` (below TILES_PER_BATCH) in a table of at least
// SLOT_TABLE_SIZE bytes.
constexpr SlotEntry slot_entry(std::span<const std::uint8_t> table, std::size_t slot) {
  return SlotEntry{.offset = le::u32(table, SLOT_ENTRY_SIZE * slot + offsetof(SlotEntry, offset)),
                   .frames = le::u32(table, SLOT_ENTRY_SIZE * slot + offsetof(SlotEntry, frames))};
}

// Whether a buffer attached at `index` with `size` bytes is the transport.
constexpr bool is_transport(std::uint64_t index, std::uint64_t size) {
  return index == TRANSPORT_BUFFER_INDEX && size == TRANSPORT_SIZE;
}

// Whether a slot table is the sentinel that ends a load's batches.
constexpr bool is_sentinel_table(std::span<const std::uint8_t> table) {
  return table.size() >= SLOT_TABLE_SIZE &&
         std::all_of(table.begin(), table.begin() + SLOT_TABLE_SIZE,
                     [](std::uint8_t b) { return b == TRANSPORT_SENTINEL; });
}

}  // namespace tav_driver
