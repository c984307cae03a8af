// Test helpers shared by the driver's test programs: an emulated card with a
// device opened on it, directly or through a platform that forwards to the
// card (a ForwardingPlatform) so single calls can be made to misbehave.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tav_driver/device.hpp"
#include "tav_driver/forwarding_platform.hpp"
#include "tav_emulator/card.hpp"

namespace tav_driver::testing {

// A card and the device opened on it, directly or through `Through` (a
// ForwardingPlatform over the card); the trace starts empty once the device
// is open, so tests see only what they did themselves.
template <typename Through = void>
struct OpenedCard {
  explicit OpenedCard(std::unique_ptr<tav_emulator::Card> emulated) : card(std::move(emulated)) {
    Platform* reach = card.get();
    if constexpr (!std::is_void_v<Through>) {
      platform = std::make_unique<Through>(*card);
      reach = platform.get();
    }
    std::expected<Device, DriverError> opened = Device::open(card->settings().node, *reach);
    if (!opened) {
      ADD_FAILURE() << "opening the emulated device failed: " << opened.error().debug();
      return;
    }
    device.emplace(std::move(*opened));
    card->trace().clear();
  }

  const Device& dev() const { return *device; }

  // Declared first so the device is destroyed before the platform and card.
  std::unique_ptr<tav_emulator::Card> card;
  std::unique_ptr<std::conditional_t<std::is_void_v<Through>, Platform, Through>> platform;
  std::optional<Device> device;
};

}  // namespace tav_driver::testing
