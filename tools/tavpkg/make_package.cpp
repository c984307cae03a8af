// tavpkg make-package: writes the canonical package, or a resized variant of it.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "command.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tav_os/atomic_file.hpp"

namespace tavpkg {
namespace {

constexpr std::string_view USAGE =
    "usage: tavpkg make-package OUT [--tiles N] [--code-bytes N] [--data-bytes N] [--seed N]\n";

template <typename T>
bool parse_number(std::string_view text, T& out) {
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

int make_package(std::span<const std::string_view> args) {
  std::string out;
  tav_fixtures::CanonicalOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.starts_with("--")) {
      if (i + 1 == args.size()) {
        fmt::print(stderr, "tavpkg make-package: {} needs a value\n{}", arg, USAGE);
        return 2;
      }
      const std::string_view value = args[++i];
      bool ok = false;
      if (arg == "--tiles") {
        ok = parse_number(value, options.tiles) && options.tiles > 0;
      } else if (arg == "--code-bytes") {
        ok = parse_number(value, options.code_bytes);
      } else if (arg == "--data-bytes") {
        ok = parse_number(value, options.data_bytes);
      } else if (arg == "--seed") {
        ok = parse_number(value, options.seed);
      } else {
        fmt::print(stderr, "tavpkg make-package: unknown option {}\n{}", arg, USAGE);
        return 2;
      }
      if (!ok) {
        fmt::print(stderr, "tavpkg make-package: invalid value '{}' for {}\n{}", value, arg, USAGE);
        return 2;
      }
    } else if (out.empty()) {
      out = std::string(arg);
    } else {
      fmt::print(stderr, "tavpkg make-package: unexpected argument '{}'\n{}", arg, USAGE);
      return 2;
    }
  }
  if (out.empty()) {
    fmt::print(stderr, "{}", USAGE);
    return 2;
  }
  // Segments and their zero tails must stay below the tensor area of each tile.
  const std::uint64_t image =
      std::uint64_t{options.code_bytes} + options.data_bytes + options.zero_tail_bytes + 0x200;
  if (image > 0xe0000 - tav_fixtures::CANONICAL_LOAD_BASE) {
    fmt::print(stderr, "tavpkg make-package: code and data bytes exceed a tile's memory\n{}",
               USAGE);
    return 2;
  }

  tav_package::Application app = tav_fixtures::canonical_application(options);
  // The host exchange descriptor, where a compiler leaves it: the emulated
  // card learns the calls from it.
  if (auto placed = tav_emulator::place_host_exchange_descriptor(app); !placed) {
    fmt::print(stderr, "tavpkg make-package: {}\n", placed.error());
    return 1;
  }
  const std::vector<std::byte> bytes = tav_fixtures::encode_package(app);
  // Whole or not at all: a good package at OUT is never left half-replaced.
  if (auto written = tav_os::write_file_atomically(out, bytes); !written) {
    fmt::print(stderr, "tavpkg: cannot write {}\n", written.error().display());
    return 1;
  }
  fmt::print("wrote {} ({} tiles, {} bytes)\n", out, app.tiles.size(), bytes.size());
  // A valid package all the same: tests and tools read such packages, but
  // whoever means to load it should know before the card says so.
  if (options.tiles % tav_driver::TILES_PER_BATCH != 0 ||
      options.tiles > tav_driver::MAX_LOAD_TILES) {
    fmt::print(stderr,
               "tavpkg make-package: warning: {} tiles will not load: the loader takes complete "
               "batches of {} tiles, at most {}\n",
               options.tiles, tav_driver::TILES_PER_BATCH, tav_driver::MAX_LOAD_TILES);
  }
  return 0;
}

const bool registered = register_command({
    "make-package",
    "make-package OUT [--tiles N] [--code-bytes N] [--data-bytes N] [--seed N]",
    "write the canonical package (default 1472 tiles) to OUT; the options resize it",
    &make_package,
});

}  // namespace
}  // namespace tavpkg
