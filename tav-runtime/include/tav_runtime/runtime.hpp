// Runtime: the facade that prepares a device, loads an application onto it
// and opens host exchange sessions, in the order the card needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <span>
#include <stop_token>
#include <string_view>

#include "tav_driver/device.hpp"
#include "tav_driver/driver_error.hpp"
#include "tav_driver/host_buffer.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_driver/loader.hpp"
#include "tav_driver/platform.hpp"
#include "tav_package/application.hpp"

namespace tav_runtime {

// Owns the open Device and nothing else. Sessions made from it borrow the
// device: a Runtime must outlive them. Adds no logging and no error
// translation: every error is the driver's.
class Runtime {
 public:
  // How a runtime is opened beyond its device node and configuration.
  struct OpenOptions {
    // The port to the card; nullptr: the process platform.
    tav_driver::Platform* platform = nullptr;
    // A stop requested through this token ends the device's waits, a load
    // between batches and an invocation between phases with
    // tav_driver::stopped_error(); the empty token never stops anything.
    std::stop_token stop;
    // Which pages the load's transport and each session's page arena are
    // mapped on.
    tav_driver::PagePolicy pages = tav_driver::PagePolicy::HugeWhereOffered;
    // How long to wait for a card another process holds (zero: busy at
    // once), and who hears once that the open waits.
    std::chrono::nanoseconds wait{0};
    std::function<void(const tav_driver::DriverError&)> on_wait;
  };

  // Blocks every blockable signal on the calling thread (for good), opens
  // and initialises the device and replays `configuration` onto it. The
  // device is closed again when a later step fails.
  [[nodiscard]] static std::expected<Runtime, tav_driver::DriverError> open(
      std::string_view device_path, std::span<const std::uint8_t> configuration,
      const OpenOptions& options);
  // The same for a card of the host's list (its identity names it in errors).
  [[nodiscard]] static std::expected<Runtime, tav_driver::DriverError> open(
      const tav_driver::CardEntry& card, std::span<const std::uint8_t> configuration,
      const OpenOptions& options);
  [[nodiscard]] static std::expected<Runtime, tav_driver::DriverError> open(
      std::string_view device_path, std::span<const std::uint8_t> configuration,
      tav_driver::Platform& platform = tav_driver::process_platform()) {
    OpenOptions options;
    options.platform = &platform;
    return open(device_path, configuration, options);
  }

  // Loads `application` with `bootloader` (a whole ELF file) and
  // `final_mark`, then applies the package's device configuration writes in
  // order; none when the load fails. `progress` hears of each batch the
  // card acknowledged.
  [[nodiscard]] std::expected<void, tav_driver::DriverError> load(
      const tav_package::Application& application, std::span<const std::uint8_t> bootloader,
      std::uint32_t final_mark, const tav_driver::LoadProgressCallback& progress = {}) const;

  // A session over a copy of the application's host exchange; still to be
  // started and attached.
  [[nodiscard]] std::expected<tav_driver::HostSession, tav_driver::DriverError> host_session(
      const tav_package::Application& application) const;

  const tav_driver::Device& device() const { return device_; }

 private:
  Runtime(tav_driver::Device device, tav_driver::PagePolicy pages)
      : device_(std::move(device)), pages_(pages) {}

  tav_driver::Device device_;
  tav_driver::PagePolicy pages_;
};

}  // namespace tav_runtime
