// tavpkg make-config: writes the default configuration image.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_os/os_error.hpp"

namespace tavpkg {
namespace {

int make_config(std::span<const std::string_view> args) {
  if (args.size() != 1) {
    fmt::print(stderr, "usage: tavpkg make-config OUT\n");
    return 2;
  }
  const std::string path(args[0]);
  const std::vector<std::uint8_t> image = tav_fixtures::r340_init_image();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    fmt::print(stderr, "tavpkg: cannot write {}: {}\n", path, tav_os::os_error_display(errno));
    return 1;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    fmt::print(stderr, "tavpkg: cannot write {}: {}\n", path,
               tav_os::os_error_display(written ? errno : write_error));
    return 1;
  }
  fmt::print("wrote {} ({} register writes, {} bytes)\n", path,
             tav_fixtures::r340_init_writes().size(), image.size());
  return 0;
}

const bool registered = register_command({
    "make-config",
    "make-config OUT",
    "write the default configuration image (r340-init) to OUT",
    &make_config,
});

}  // namespace
}  // namespace tavpkg
