// Encoding of the transport's slot table entries.
#include "little_endian.hpp"
#include "tav_driver/loader.hpp"

namespace tav_driver {

void encode_slot_entry(const SlotEntry& entry, std::span<std::uint8_t, SLOT_ENTRY_SIZE> out) {
  detail::store_le32(out.data() + offsetof(SlotEntry, offset), entry.offset);
  detail::store_le32(out.data() + offsetof(SlotEntry, frames), entry.frames);
}

SlotEntry decode_slot_entry(std::span<const std::uint8_t, SLOT_ENTRY_SIZE> in) {
  return SlotEntry{
      .offset = detail::load_le32(in.data() + offsetof(SlotEntry, offset)),
      .frames = detail::load_le32(in.data() + offsetof(SlotEntry, frames)),
  };
}

}  // namespace tav_driver
