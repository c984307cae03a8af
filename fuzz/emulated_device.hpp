// The device the fuzz targets drive: an emulated card that lives for the
// whole run, keeping only trace totals, and a device opened on it.
#pragma once

#include <cstdlib>
#include <memory>

#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"

struct EmulatedDevice {
  EmulatedDevice() {
    tav_emulator::Settings settings;
    settings.trace_limit = 0;
    card = std::make_unique<tav_emulator::Card>(settings);
    auto opened = tav_driver::Device::open(settings.node, *card);
    if (!opened) std::abort();
    device = std::make_unique<tav_driver::Device>(std::move(*opened));
  }
  // Declared first so the device is released before the card.
  std::unique_ptr<tav_emulator::Card> card;
  std::unique_ptr<tav_driver::Device> device;
};
