// Test helpers for the device layer: a bare emulated card with a device
// opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"
#include "../common/opened_card.hpp"

namespace tav_driver::testing {

// A bare card (virtual clock unless the settings say otherwise) and the
// device opened on it.
struct EmulatedDevice : OpenedCard<> {
  explicit EmulatedDevice(tav_emulator::Settings settings = {})
      : OpenedCard(std::make_unique<tav_emulator::Card>(std::move(settings))) {}

  tav_emulator::Card& emulated() { return *card; }
};

}  // namespace tav_driver::testing
