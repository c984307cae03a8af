// tavpkg make-bootloader: writes a bootloader ELF file (one loadable segment
// at 0x4C000) for tests and demos on hosts without the card's SDK.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_os/file_size_signal.hpp"
#include "tav_os/os_error.hpp"

namespace tavpkg {
namespace {

constexpr std::string_view USAGE =
    "make-bootloader OUT [--code-size N] [--bss-size N] [--seed N] [--class 32|64] "
    "[--big-endian]";
constexpr std::string_view SUMMARY =
    "write a bootloader ELF: one PT_LOAD at 0x4C000 (defaults: 3000 code bytes, 256 bss bytes, "
    "seed 1, 64-bit, little-endian)";

// Only decimal, and the text must be used up completely. "12x", "-1" and "" are refused, and so is
// a value too large for size_t.
std::optional<std::size_t> parse_size(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every argument mistake gives status 2 and repeats the usage line after the message.
int usage_error(std::string_view message) {
  fmt::print(stderr, "tavpkg make-bootloader: {}\nusage: tavpkg {}\n", message, USAGE);
  return 2;
}

int run(std::span<const std::string_view> args) {
  tav_fixtures::BootloaderElfOptions options;
  std::optional<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An option that takes a value uses up the next argument with ++i. So "--seed --big-endian"
    // reads "--big-endian" as the seed and refuses it as not a number.
    const bool has_value = i + 1 < args.size();
    if (arg == "--big-endian") {
      options.byte_order = tav_fixtures::ElfByteOrder::Big;
    } else if (arg == "--class") {
      if (!has_value) return usage_error("--class needs 32 or 64");
      const std::string_view value = args[++i];
      if (value == "32") {
        options.elf_class = tav_fixtures::ElfClass::Elf32;
      } else if (value == "64") {
        options.elf_class = tav_fixtures::ElfClass::Elf64;
      } else {
        return usage_error(fmt::format("--class must be 32 or 64, not '{}'", value));
      }
    } else if (arg == "--code-size" || arg == "--bss-size" || arg == "--seed") {
      if (!has_value) return usage_error(fmt::format("{} needs a number", arg));
      const std::optional<std::size_t> value = parse_size(args[++i]);
      if (!value) return usage_error(fmt::format("{} needs a number, not '{}'", arg, args[i]));
      if (arg == "--code-size") {
        options.code_size = *value;
      } else if (arg == "--bss-size") {
        options.bss_size = *value;
      } else if (*value > 0xFFFFFFFF) {
        return usage_error("--seed must fit in 32 bits");
      } else {
        options.seed = static_cast<std::uint32_t>(*value);
      }
    } else if (arg.starts_with("-")) {
      return usage_error(fmt::format("unknown option '{}'", arg));
    } else if (out) {
      return usage_error(fmt::format("unexpected argument '{}'", arg));
    } else {
      out = arg;
    }
  }
  if (!out) return usage_error("missing OUT");

  const std::string path(*out);
  // The ELF is built in a memory file first, which a file-size limit also
  // bounds: held back, the limit is an error like any other.
  // The ELF library's messages leave out the system's reason: it is added
  // from errno when the failure set one.
  errno = 0;
  const auto elf = [&] {
    // Its scope is the lambda, so it covers building the image only and not the write below.
    const tav_os::FileSizeSignalHeld held;
    return tav_fixtures::bootloader_elf(options);
  }();
  if (!elf) {
    // errno is copied before anything is formatted or printed, since those calls may change it.
    const int reason = errno;
    fmt::print(stderr, "tavpkg make-bootloader: cannot write {}: {}{}\n", path, elf.error(),
               reason != 0 ? fmt::format(" ({})", tav_os::os_error_message(reason)) : std::string());
    return 1;
  }
  // Either failure, building or writing, gives status 1; no success line is printed.
  if (auto written = tav_os::write_file_atomically(path, std::as_bytes(std::span(*elf)));
      !written) {
    fmt::print(stderr, "tavpkg make-bootloader: cannot write {}\n", written.error().display());
    return 1;
  }
  // The message reports the whole file size next to the code size that was asked for.
  fmt::print("wrote bootloader ELF {} ({} bytes, {} code bytes at 0x4c000)\n", path, elf->size(),
             options.code_size);
  return 0;
}

// Designated initialisers leave details empty, so "make-bootloader --help" shows only the usage
// and the summary.
const bool registered = register_command({
    .name = "make-bootloader",
    .usage = USAGE,
    .summary = SUMMARY,
    .run = run,
});

}  // namespace
}  // namespace tavpkg
