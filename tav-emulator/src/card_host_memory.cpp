// The card's access to host memory: only through attached slots, only
// within each slot's size.
#include <fmt/format.h>

#include <cstring>

#include "tav_emulator/card.hpp"

namespace tav_emulator {

// Looks the slot up among the current attachments. A null result means the slot was never attached
// or has since been detached, and host_span turns that into a card fault.
const Attachment* Card::attachment(std::uint32_t slot) const {
  const auto it = attachments_.find(slot);
  return it == attachments_.end() ? nullptr : &it->second;
}

// This is the one check behind every host access. It turns a slot and offset into a host address,
// or faults the card and returns false. The access argument only words the fault message ("read"
// or "write").
bool Card::host_span(std::uint32_t slot, std::uint64_t offset, std::size_t length,
                     const char* access, std::uint64_t& address) {
  const Attachment* attached = attachment(slot);
  if (attached == nullptr) {
    fault(fmt::format("card {} through unattached slot {}", access, slot));
    return false;
  }
  // Checking offset against size first and then length against size minus offset means offset plus
  // length is never computed, so it cannot wrap. Example: size 16, offset 12, length 8 gives 8 >
  // 4, so it is refused. A length of 0 at offset 16 passes.
  if (offset > attached->size || length > attached->size - offset) {
    fault(fmt::format("card {} of {} bytes at offset {} outside slot {} of {} bytes", access,
                      length, offset, slot, attached->size));
    return false;
  }
  // The address is written only on success; on failure the caller's zero is left as it was.
  address = attached->address + offset;
  return true;
}

bool Card::read_host(std::uint32_t slot, std::uint64_t offset, std::span<std::byte> out) {
  std::uint64_t address = 0;
  if (!host_span(slot, offset, out.size(), "read", address)) return false;
  // The copy is skipped for an empty span, so an empty span's data(), which may be null, never
  // reaches memcpy.
  if (!out.empty()) {
    std::memcpy(out.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                out.size());
  }
  return true;
}

// No copy is made: the returned span points straight into host memory, so later host writes show
// through it.
std::optional<std::span<const std::byte>> Card::view_host(std::uint32_t slot, std::uint64_t offset,
                                                          std::size_t length) {
  std::uint64_t address = 0;
  if (!host_span(slot, offset, length, "read", address)) return std::nullopt;
  return std::span<const std::byte>(
      reinterpret_cast<const std::byte*>(static_cast<std::uintptr_t>(address)), length);
}

// Same check as view_host, but faults are worded as a write; anything stored through the span
// lands directly in host memory.
std::optional<std::span<std::byte>> Card::edit_host(std::uint32_t slot, std::uint64_t offset,
                                                    std::size_t length) {
  std::uint64_t address = 0;
  if (!host_span(slot, offset, length, "write", address)) return std::nullopt;
  return std::span<std::byte>(reinterpret_cast<std::byte*>(static_cast<std::uintptr_t>(address)),
                              length);
}

bool Card::write_host(std::uint32_t slot, std::uint64_t offset, std::span<const std::byte> in) {
  std::uint64_t address = 0;
  if (!host_span(slot, offset, in.size(), "write", address)) return false;
  if (!in.empty()) {
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), in.data(),
                in.size());
  }
  return true;
}

}  // namespace tav_emulator
