// Test helpers: a card opened and mapped through its own platform calls,
// with request records encoded byte by byte as a host would lay them out.
#pragma once

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tav_emulator/card.hpp"
#include "tav_emulator/requests.hpp"

namespace tav_emulator::testing {

inline void put_le(std::byte* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

inline std::uint32_t get_le32(const std::byte* at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return v;
}

inline std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Settings for tests of a model's own behaviour, which drive it with
// accesses that a host held to the card's binding rules would not make
// (decoding a non-zero secondary ID, a mailbox outside a bring-up, a
// hand-made small transport). The rules have their own tests, with the
// real host.
inline Settings unruled(Settings settings = {}) {
  settings.check_rules = false;
  return settings;
}

// A card with one descriptor open on its node and the window mapped.
struct OpenCard {
  explicit OpenCard(Settings settings = {}) : card(std::move(settings)) {
    fd = card.open(card.settings().node.c_str(), O_RDWR | O_CLOEXEC);
    window = static_cast<volatile std::uint32_t*>(card.map(fd, 0x80000));
  }

  // 0 when the request was carried out, else the errno it failed with.
  int request(unsigned long number, std::uintptr_t argument = 0) {
    errno = 0;
    return card.ioctl(fd, number, argument) == 0 ? 0 : errno;
  }
  // Attach and set the ID, as every handle must before other requests.
  void bring_up() {
    (void)request(REQ_ATTACH);
    (void)request(REQ_SET_ID);
  }
  // Attaches through a record encoded at an odd address inside a buffer, so
  // a card that cast the pointer instead of decoding bytes would misread.
  int attach(std::uint32_t index, std::uint32_t size, std::uint64_t address) {
    std::array<std::byte, 17> storage{};
    std::byte* record = storage.data() + 1;
    put_le(record, index, 4);
    put_le(record + 4, size, 4);
    put_le(record + 8, address, 8);
    return request(REQ_ATTACH_BUFFER, address_of(record));
  }

  std::uint32_t load(std::uint32_t offset) { return card.load32(window + offset / 4); }
  void store(std::uint32_t offset, std::uint32_t value) {
    card.store32(window + offset / 4, value);
  }

  Card card;  // first: outlives the descriptor and window below
  int fd = -1;
  volatile std::uint32_t* window = nullptr;
};

}  // namespace tav_emulator::testing
