// The Loader's construction and bootloader installation.
#include "tav_driver/loader.hpp"

#include "tav_driver/bootloader.hpp"
#include "tav_log/span.hpp"

namespace tav_driver {

std::expected<Loader, DriverError> Loader::create(const Device& device,
                                                  std::span<const std::uint8_t> bootloader_elf,
                                                  PagePolicy pages) {
  // The bootloader ELF is turned into an image once, at creation; if that fails, its error is
  // returned and no Loader is made.
  std::expected<std::vector<std::uint8_t>, DriverError> image = bootloader_image(bootloader_elf);
  if (!image) return std::unexpected(std::move(image.error()));
  return Loader(device, std::move(*image), pages);
}

std::expected<void, DriverError> Loader::install_bootloader(std::size_t tile_count) const {
  tav_log::Span span =
      TAV_SPAN("tav_driver", "install bootloader", tav_log::number("tile_count", tile_count),
               tav_log::number("bytes", bootloader_.size()));
  // The stored image is installed into tile memory for tile_count tiles, and span.end records the
  // result and passes it back to the caller.
  return span.end(device_->initialize_tile_memory(tile_count, bootloader_));
}

}  // namespace tav_driver
