// Encoding of the transport's slot table entries.
#include "tav_driver/little_endian.hpp"
#include "tav_driver/transport.hpp"

namespace tav_driver {

// Both fields are stored little-endian at their struct offsets, and decode_slot_entry reads the
// same offsets, so an entry survives the round trip unchanged.
void encode_slot_entry(const SlotEntry& entry, std::span<std::uint8_t, SLOT_ENTRY_SIZE> out) {
  le::store_u32(out.data() + offsetof(SlotEntry, offset), entry.offset);
  le::store_u32(out.data() + offsetof(SlotEntry, frames), entry.frames);
}

SlotEntry decode_slot_entry(std::span<const std::uint8_t, SLOT_ENTRY_SIZE> in) {
  return SlotEntry{
      .offset = le::load_u32(in.data() + offsetof(SlotEntry, offset)),
      .frames = le::load_u32(in.data() + offsetof(SlotEntry, frames)),
  };
}

}  // namespace tav_driver
