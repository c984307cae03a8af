// libFuzzer target: Application::read over arbitrary bytes must return an
// Application or a PackageError, never crash, hang or read out of bounds;
// and the same bytes read from a regular file must give the same result, as
// must a decode that leaves the tile list to the general decoder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "reader.hpp"
#include "tav_package/application.hpp"

namespace {

// The bytes as a regular file read through its descriptor.
[[nodiscard]] std::expected<tav_package::Application, tav_package::PackageError> read_as_file(
    std::span<const std::byte> bytes) {
  const int fd = ::memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return tav_package::Application::read(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto app = tav_package::Application::read(bytes);
  if (app) {
    // A package that read must also yield its tile images safely.
    for (const auto& tile : app->tiles) (void)app->tile_image(tile.physical_tile);
  }
  const auto from_file = read_as_file(bytes);
  if (app.has_value() != from_file.has_value()) std::abort();
  if (app ? !(*app == *from_file) : !(app.error() == from_file.error())) std::abort();
  if (tav_package::decode_bytes(bytes, {.direct_tiles = true, .direct_profiles = true}) !=
      tav_package::decode_bytes(bytes, {.direct_tiles = false, .direct_profiles = false})) {
    std::abort();
  }
  return 0;
}
