// libFuzzer target: Application::read over arbitrary bytes must return an
// Application or a PackageError, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tav_package/application.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto app = tav_package::Application::read(bytes);
  if (app) {
    // A package that read must also yield its tile images safely.
    for (const auto& tile : app->tiles) (void)app->tile_image(tile.physical_tile);
  }
  return 0;
}
