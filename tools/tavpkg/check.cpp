// tavpkg check: reads and validates a package and says whether it is sound,
// and whether the loader takes it: a valid package may still have a tile
// count the loader refuses.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "command.hpp"
#include "package_file.hpp"
#include "tav_tools/loader_limits.hpp"

namespace tavpkg {
namespace {

constexpr int VALID = 0;
constexpr int INVALID = 1;
constexpr int USAGE_ERROR = 2;
// Status 3, as given in the details text registered below.
constexpr int NOT_LOADABLE = tav_tools::NOT_LOADABLE_STATUS;

int check(std::span<const std::string_view> args) {
  // Exactly one argument, and anything starting with "-" is refused. A file whose name starts with
  // a dash therefore needs a "./" in front.
  if (args.size() != 1 || args[0].starts_with("-")) {
    fmt::print(stderr, "usage: tavpkg check FILE\n");
    return USAGE_ERROR;
  }
  const std::string path(args[0]);
  const auto app = read_package_file(path);
  if (!app) {
    fmt::print(stderr, "tavpkg check: {}\n", app.error());
    return INVALID;
  }
  std::size_t segments = 0;
  // Segments are summed over all tiles; two tiles with three segments each give 6.
  for (const auto& tile : app->tiles) segments += tile.segments.size();
  const std::string summary =
      fmt::format("{} tiles, {} segments, {} host calls, compiler {}", app->tiles.size(), segments,
                  app->host_exchange.calls.size(), app->compiler_version);
  // Reading the package whole does not make it loadable. A refused tile count is reported on
  // standard error only, with the full summary, and standard output stays empty.
  if (!tav_tools::loadable_tile_count(app->tiles.size())) {
    fmt::print(stderr,
               "tavpkg check: {}: valid, but the loader refuses it: {}; this package has {}\n",
               path, tav_tools::loader_tile_rule(), summary);
    return NOT_LOADABLE;
  }
  fmt::print("{}: ok: {}\n", path, summary);
  return VALID;
}

// The registration runs when this namespace-scope constant is initialised, so the command is in
// the table before main looks for it.
const bool registered = register_command({
    "check",
    "check FILE",
    "read and validate the package FILE; prints a summary (exit 0), the error (exit 1), or that "
    "the loader refuses its tile count (exit 3)",
    &check,
    "Exit status: 0 valid and loadable; 1 not a valid package (or not readable);\n"
    "2 usage error; 3 valid, but its tile count is not complete batches of 64 tiles,\n"
    "at most 2048, so the loader refuses it.\n",
});

}  // namespace
}  // namespace tavpkg
