// Runtime: open-and-configure, load, and session creation.
#include "tav_runtime/runtime.hpp"

#include "tav_driver/signals.hpp"
#include "tav_driver/loader.hpp"

namespace tav_runtime {

using tav_driver::DriverError;

std::expected<Runtime, DriverError> Runtime::open(std::string_view device_path,
                                                  std::span<const std::uint8_t> configuration,
                                                  const OpenOptions& options) {
  // The path is wrapped as a card entry whose other fields are left empty, false or nullopt, so
  // both overloads share one open.
  return open(tav_driver::CardEntry{{}, std::string(device_path), false, std::nullopt},
              configuration, options);
}

std::expected<Runtime, DriverError> Runtime::open(const tav_driver::CardEntry& card,
                                                  std::span<const std::uint8_t> configuration,
                                                  const OpenOptions& options) {
  // Signals are blocked on the calling thread before anything is opened. If blocking fails, the
  // function returns with nothing open.
  if (auto blocked = tav_driver::block_device_interrupt_signals(); !blocked) {
    return std::unexpected(std::move(blocked.error()));
  }
  // A null platform in the options falls back to the process platform.
  tav_driver::Platform& platform =
      options.platform != nullptr ? *options.platform : tav_driver::process_platform();
  // The stop token, the wait and the waiting callback are passed to the device unchanged.
  tav_driver::Device::OpenOptions device_options{options.stop, options.wait, options.on_wait};
  std::expected<tav_driver::Device, DriverError> device =
      tav_driver::Device::open(card, platform, device_options);
  if (!device) return std::unexpected(std::move(device.error()));
  // On failure the device goes out of scope here, unmapping and closing.
  if (auto initialized = device->initialize(); !initialized) {
    return std::unexpected(std::move(initialized.error()));
  }
  // The configuration is replayed only once initialisation has succeeded.
  if (auto replayed = device->replay_configuration(configuration); !replayed) {
    return std::unexpected(std::move(replayed.error()));
  }
  // The page policy is kept so that every later load and session maps its pages the same way.
  return Runtime(std::move(*device), options.pages);
}

std::expected<void, DriverError> Runtime::load(
    const tav_package::Application& application, std::span<const std::uint8_t> bootloader,
    std::uint32_t final_mark, const tav_driver::LoadProgressCallback& progress) const {
  {
    // A new loader is made for each load, with the runtime's page policy.
    std::expected<tav_driver::Loader, DriverError> loader =
        tav_driver::Loader::create(device_, bootloader, pages_);
    if (!loader) return std::unexpected(std::move(loader.error()));
    // A failed load returns before any configuration write is made.
    if (auto loaded = loader->load(application, final_mark, progress); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
  }  // the loader is released before the configuration writes
  // Writes go in package order. The first failure stops the loop, and any writes already made stay
  // applied.
  for (const tav_package::DeviceConfigWrite& write : application.device_config_writes) {
    if (auto written = device_.write_config(write.offset, write.value); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return {};
}

std::expected<tav_driver::HostSession, DriverError> Runtime::host_session(
    const tav_package::Application& application) const {
  // Each call makes a new session from the device, the application's host exchange and the
  // runtime's page policy.
  return tav_driver::HostSession::create(device_, application.host_exchange, pages_);
}

}  // namespace tav_runtime
