// Loader: puts an application onto the card. It takes the tile bootloader
// from its ELF file, installs it on the tiles through the hardware
// autoloader, sends every tile's image in batches of 64 through a transport
// buffer the card reads, and completes the application's initial
// synchronisation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "tav_driver/device.hpp"
#include "tav_driver/driver_error.hpp"
#include "tav_driver/host_buffer.hpp"
#include "tav_driver/transport.hpp"
#include "tav_package/application.hpp"

namespace tav_driver {

// The load protocol as the card sees it.
inline constexpr std::size_t MAX_LOAD_TILES = 2048;
// The card's secondary loader takes images that start at this tile address
// and need at most MAX_FRAMES_PER_TILE frames.
inline constexpr std::uint32_t SECONDARY_LOADER_ADDRESS = 0x4C010;
inline constexpr std::size_t MAX_FRAMES_PER_TILE = 643;
// SECONDARY_LOADER_ADDRESS + MAX_FRAMES_PER_TILE * 992: where the longest
// accepted image ends.
inline constexpr std::uint32_t IMAGE_END_LIMIT = 0xE7BB0;
// Every image is zero-padded to at least this length before framing.
inline constexpr std::size_t MIN_TILE_IMAGE_SIZE = 16692;
// The limit of every mark wait of the load.
inline constexpr std::chrono::nanoseconds LOAD_MARK_TIMEOUT = std::chrono::seconds(10);

static_assert(IMAGE_END_LIMIT == SECONDARY_LOADER_ADDRESS + MAX_FRAMES_PER_TILE * 992);
static_assert(FIRST_FRAME_OFFSET + TILES_PER_BATCH * MAX_FRAMES_PER_TILE * 1024 <= TRANSPORT_SIZE);

// How far a load has come, as reported after each batch the card has
// acknowledged.
struct LoadProgress {
  std::size_t batches_done = 0;
  std::size_t batch_count = 0;
  std::size_t tiles_done = 0;
  std::size_t tile_count = 0;
};

// Told about every acknowledged batch, on the loading thread, between the
// card's acknowledgement and the next batch. It must not throw. An empty one
// is never called.
using LoadProgressCallback = std::function<void(const LoadProgress&)>;

// Holds the padded bootloader image and borrows the device: a Loader must
// not outlive its Device. It keeps no state between calls.
class Loader {
 public:
  // Takes the bootloader segment from the ELF file's bytes (borrowed for
  // the call only); see bootloader_image. Touches no device. Each load's
  // transport is mapped under `pages`.
  [[nodiscard]] static std::expected<Loader, DriverError> create(
      const Device& device, std::span<const std::uint8_t> bootloader_elf,
      PagePolicy pages = PagePolicy::HugeWhereOffered);

  // Initialises the memory of `tile_count` tiles with the bootloader as
  // prefix (Device::initialize_tile_memory).
  [[nodiscard]] std::expected<void, DriverError> install_bootloader(std::size_t tile_count) const;

  // Validates `app`, installs the bootloader, sends every tile's image in
  // batches of TILES_PER_BATCH and completes the initial synchronisation
  // with `final_mark` (0: the number of batches). On every failure the
  // exchange buffers are restored, the transport detached and released.
  // `progress` hears of each batch the card acknowledged.
  [[nodiscard]] std::expected<void, DriverError> load(
      const tav_package::Application& app, std::uint32_t final_mark,
      const LoadProgressCallback& progress = {}) const;

  // The bootloader segment's file bytes, zero-padded to whole KiB.
  std::span<const std::uint8_t> bootloader() const { return bootloader_; }
  const Device& device() const { return *device_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader, PagePolicy pages)
      : device_(&device), bootloader_(std::move(bootloader)), pages_(pages) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
  PagePolicy pages_;
};

}  // namespace tav_driver
