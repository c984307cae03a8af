// tavpkg check: reads and validates a package and says whether it is sound.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "command.hpp"
#include "tav_package/application.hpp"

namespace tavpkg {
namespace {

int check(std::span<const std::string_view> args) {
  if (args.size() != 1 || args[0].starts_with("-")) {
    fmt::print(stderr, "usage: tavpkg check FILE\n");
    return 2;
  }
  const std::string path(args[0]);
  const auto app = [&]() -> std::expected<tav_package::Application, tav_package::PackageError> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(
          tav_package::PackageError::io(std::error_code(errno, std::generic_category())));
    }
    return tav_package::Application::read(fd);
  }();
  if (!app) {
    fmt::print(stderr, "{}: {}\n{}\n", path, app.error().display(), app.error().debug());
    return 1;
  }
  std::size_t segments = 0;
  for (const auto& tile : app->tiles) segments += tile.segments.size();
  fmt::print("{}: ok: {} tiles, {} segments, {} host calls, compiler {}\n", path, app->tiles.size(),
             segments, app->host_exchange.calls.size(), app->compiler_version);
  return 0;
}

const bool registered = register_command({
    "check",
    "check FILE",
    "read and validate the package FILE; prints a summary (exit 0) or the error (exit 1)",
    &check,
});

}  // namespace
}  // namespace tavpkg
