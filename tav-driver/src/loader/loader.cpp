// The Loader's construction and bootloader installation.
#include "tav_driver/loader.hpp"

#include "tav_driver/bootloader.hpp"

namespace tav_driver {

std::expected<Loader, DriverError> Loader::create(const Device& device,
                                                  std::span<const std::uint8_t> bootloader_elf) {
  std::expected<std::vector<std::uint8_t>, DriverError> image = bootloader_image(bootloader_elf);
  if (!image) return std::unexpected(std::move(image.error()));
  return Loader(device, std::move(*image));
}

std::expected<void, DriverError> Loader::install_bootloader(std::size_t tile_count) const {
  return device_->initialize_tile_memory(tile_count, bootloader_);
}

}  // namespace tav_driver
