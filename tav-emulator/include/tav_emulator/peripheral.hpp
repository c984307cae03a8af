// A part of the emulated card that reacts to the host's register accesses
// (the autoloader and load protocol, the host exchange protocol, ...).
// The card owns its peripherals and calls every one of them on each access.
#pragma once

#include <cstdint>

namespace tav_emulator {

class Card;

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // The host stored `value` at `offset`; the register already holds it.
  virtual void on_store(Card& card, std::uint32_t offset, std::uint32_t value) = 0;

  // The host is about to load `offset`; a peripheral may update the
  // register first (a busy bit that clears, a mark the card completes).
  virtual void on_load(Card& /*card*/, std::uint32_t /*offset*/) {}
};

}  // namespace tav_emulator
