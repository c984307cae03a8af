// Test helpers for the device layer: a bare emulated card with a device
// opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "../common/opened_card.hpp"
#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"

namespace tav_driver::testing {

// A bare card (virtual clock unless the settings say otherwise) and the
// device opened on it.
struct EmulatedDevice : OpenedCard<> {
  explicit EmulatedDevice(tav_emulator::Settings settings = {})
      : OpenedCard(std::make_unique<tav_emulator::Card>(std::move(settings))) {}

  tav_emulator::Card& emulated() { return *card; }
};

// Settings for tests of single primitives, which send what a whole host
// never would (a register read back from itself during configuration, a
// request outside its bring-up): the card's binding rules are left
// unchecked. The rules have their own tests, with the whole host.
inline tav_emulator::Settings unruled(tav_emulator::Settings settings = {}) {
  settings.check_rules = false;
  return settings;
}

}  // namespace tav_driver::testing
