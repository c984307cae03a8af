// A part of the emulated card that reacts to the host's register accesses
// (the autoloader and load protocol, the host exchange protocol, ...).
// The card owns its peripherals and calls every one of them on each access.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace tav_emulator {

class Card;

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // Called once when the card takes the peripheral, before any access; the
  // place to claim a mark register (Card::claim_marks).
  virtual void on_added(Card& /*card*/) {}

  // The host stored `value` at `offset`; the register already holds it.
  virtual void on_store(Card& card, std::uint32_t offset, std::uint32_t value) = 0;

  // The host is about to load `offset`; a peripheral may update the
  // register first (a busy bit that clears, a mark the card completes).
  virtual void on_load(Card& /*card*/, std::uint32_t /*offset*/) {}

  // A kernel request was carried out (not called for refused ones); the
  // attachments already reflect it.
  virtual void on_request(Card& /*card*/, unsigned long /*request*/) {}

  // Adds this peripheral's section to the card's exit report.
  virtual void add_to_report(const Card& /*card*/, nlohmann::ordered_json& /*report*/) const {}
};

}  // namespace tav_emulator
