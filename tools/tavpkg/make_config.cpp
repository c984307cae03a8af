// tavpkg make-config: writes the default configuration image.
#include <fmt/format.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "command.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_os/os_error.hpp"

namespace tavpkg {
namespace {

int make_config(std::span<const std::string_view> args) {
  // Exactly one argument, used as the path as it stands; a lone "-x" is written to a file of that
  // name.
  if (args.size() != 1) {
    fmt::print(stderr, "usage: tavpkg make-config OUT\n");
    return 2;
  }
  const std::string path(args[0]);
  // The write count printed below comes from the same fixture, next to the image's size in bytes.
  const std::vector<std::uint8_t> image = tav_fixtures::r340_init_image();
  if (auto written = tav_os::write_file_atomically(path, std::as_bytes(std::span(image)));
      !written) {
    // Only the system reason for the error code is shown, after the path.
    fmt::print(stderr, "tavpkg: cannot write {}: {}\n", path,
               tav_os::os_error_display(written.error().code));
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
