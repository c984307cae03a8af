// Test helpers for the device layer: an emulated card with a device opened
// on it, and a platform that forwards to another one so single calls can be
// made to misbehave.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"

namespace tav_driver::testing {

// A card (virtual clock unless the settings say otherwise) and the device
// opened on it; the trace starts empty once the device is open, so tests
// see only what they did themselves.
struct EmulatedDevice {
  explicit EmulatedDevice(tav_emulator::Settings settings = {})
      : card(std::make_unique<tav_emulator::Card>(std::move(settings))) {
    std::expected<Device, DriverError> opened = Device::open(card->settings().node, *card);
    if (!opened) {
      ADD_FAILURE() << "opening the emulated device failed: " << opened.error().debug();
      return;
    }
    device.emplace(std::move(*opened));
    card->trace().clear();
  }

  tav_emulator::Card& emulated() { return *card; }
  const Device& dev() const { return *device; }

  // Declared first so the device is destroyed before the card.
  std::unique_ptr<tav_emulator::Card> card;
  std::optional<Device> device;
};

// Passes every call to `inner`; tests override the one they want to bend.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

  int open(const char* path, int flags) override { return inner_.open(path, flags); }
  void* map(int fd, std::size_t length) override { return inner_.map(fd, length); }
  int unmap(void* address, std::size_t length) override { return inner_.unmap(address, length); }
  int close(int fd) override { return inner_.close(fd); }
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    return inner_.ioctl(fd, request, argument);
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    return inner_.load32(address);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    inner_.store32(address, value);
  }
  std::chrono::nanoseconds now() override { return inner_.now(); }
  void sleep(std::chrono::nanoseconds duration) override { inner_.sleep(duration); }

 protected:
  Platform& inner_;
};

}  // namespace tav_driver::testing
