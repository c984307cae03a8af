// Parsing tavrun's command line.
#include "options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <set>

namespace tavrun {
namespace {

constexpr std::string_view USAGE =
    "usage: tavrun PACKAGE [--config FILE] [--bootloader FILE] [--device PATH] [--final-mark N]\n"
    "                      [--call NAME[=INPUT]]... [--repeat N] [--output-dir DIR] [--json] "
    "[--quiet]\n"
    "       tavrun PACKAGE --list\n";

// Decimal, or hexadecimal after 0x; nothing else (no sign, no spaces).
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

CallRequest parse_call(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return CallRequest{std::string(text), std::nullopt};
  return CallRequest{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
  }
  std::set<std::string_view> seen;
  bool package_given = false;
  bool options_ended = false;
  const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || !arg.starts_with("-") || arg == STANDARD_INPUT) {
      if (package_given) return fail(fmt::format("unexpected argument '{}'", arg));
      if (arg.empty()) return fail("the package path is empty");
      options.package = std::string(arg);
      package_given = true;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // --name VALUE or --name=VALUE.
    std::string_view name = arg;
    std::optional<std::string_view> attached;
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      name = arg.substr(0, equals);
      attached = arg.substr(equals + 1);
    }
    const auto flag = [&](bool& target) -> std::expected<void, std::string> {
      if (attached) return std::unexpected(fmt::format("{} takes no value", name));
      target = true;
      return {};
    };
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (attached) return *attached;
      if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a value", name));
      return args[++i];
    };
    // Every option but --call is given at most once.
    if (name != "--call" && !seen.insert(name).second &&
        (name == "--config" || name == "--bootloader" || name == "--device" ||
         name == "--final-mark" || name == "--repeat" || name == "--output-dir")) {
      return fail(fmt::format("{} is given more than once", name));
    }

    std::expected<void, std::string> done;
    if (name == "--json") {
      done = flag(options.json);
    } else if (name == "--quiet") {
      done = flag(options.quiet);
    } else if (name == "--list") {
      done = flag(options.list);
    } else if (name == "--config" || name == "--bootloader" || name == "--device" ||
               name == "--output-dir") {
      std::expected<std::string_view, std::string> text = value();
      if (!text) return fail(std::move(text.error()));
      if (text->empty()) return fail(fmt::format("{} needs a non-empty value", name));
      if (name == "--config") options.configuration = std::string(*text);
      if (name == "--bootloader") options.bootloader = std::string(*text);
      if (name == "--device") options.device = std::string(*text);
      if (name == "--output-dir") options.output_dir = std::string(*text);
    } else if (name == "--final-mark" || name == "--repeat") {
      std::expected<std::string_view, std::string> text = value();
      if (!text) return fail(std::move(text.error()));
      const std::optional<std::uint32_t> number = parse_u32(*text);
      if (name == "--final-mark") {
        if (!number) {
          return fail(
              fmt::format("--final-mark needs a number from 0 to {}, not '{}'", UINT32_MAX, *text));
        }
        options.final_mark = *number;
      } else {
        if (!number || *number == 0) {
          return fail(
              fmt::format("--repeat needs a number from 1 to {}, not '{}'", UINT32_MAX, *text));
        }
        options.repeat = *number;
      }
    } else if (name == "--call") {
      std::expected<std::string_view, std::string> text = value();
      if (!text) return fail(std::move(text.error()));
      CallRequest call = parse_call(*text);
      if (call.name.empty()) return fail(fmt::format("--call '{}' names no call", *text));
      if (call.input && call.input->empty()) {
        return fail(fmt::format("--call '{}' names no input (leave out '=' for zeros)", *text));
      }
      options.calls.push_back(std::move(call));
    } else {
      return fail(fmt::format("unknown option {}", name));
    }
    if (!done) return fail(std::move(done.error()));
  }

  if (!package_given) return fail("no PACKAGE given");
  std::size_t stdin_readers = 0;
  for (const CallRequest& call : options.calls) {
    if (call.input == STANDARD_INPUT) ++stdin_readers;
  }
  if (stdin_readers > 1) {
    return fail(fmt::format("standard input ('-') can feed one call only, not {}", stdin_readers));
  }
  if (options.list) {
    for (std::string_view other : seen) {
      if (other != "--list" && other != "--json" && other != "--quiet") {
        return fail(fmt::format("--list touches no device and takes no {}", other));
      }
    }
    if (!options.calls.empty()) return fail("--list touches no device and takes no --call");
  }
  return options;
}

std::string help_text() {
  return fmt::format(
      "{}\n"
      "Reads and validates the application package PACKAGE, opens the card, initialises it and\n"
      "replays the configuration image, loads the application and starts its host exchange\n"
      "session. Then invokes each --call in the order given, each --repeat times, and prints\n"
      "one line per invocation: call, invocation, mode, input and output bytes, time and the\n"
      "XXH3-64 digest of the output. Without --call nothing is invoked: a load check.\n"
      "\n"
      "options:\n"
      "  --config FILE        configuration image (default: {} in the working directory)\n"
      "  --bootloader FILE    tile bootloader ELF file\n"
      "                       (default: ${}{})\n"
      "  --device PATH        device node (default: {})\n"
      "  --final-mark N       mark of the application's initial synchronisation (default: {};\n"
      "                       0 means the number of loader batches)\n"
      "  --call NAME[=INPUT]  invoke the host call NAME; may be given many times. INPUT is a\n"
      "                       file of raw bytes, '-' for standard input (one call at most), or\n"
      "                       left out for zeros; its length must be the call's input size\n"
      "  --repeat N           invoke each call N times (default: 1)\n"
      "  --output-dir DIR     write each invocation's output to DIR/NAME.K.bin, K counting the\n"
      "                       invocations of NAME from 1 (default: outputs are not kept)\n"
      "  --json               print the report as one JSON document\n"
      "  --quiet              no progress line on standard error while loading\n"
      "  --list               print the package's host calls (sizes, phases, mode); touches\n"
      "                       no device\n"
      "  --help               print this text\n"
      "\n"
      "environment: TAV_LOG, TAV_LOG_FORMAT, NO_COLOR, TAV_EMULATOR, {} (see README.md)\n"
      "exit status: 0 when every call succeeded, 1 on a failure, 2 on a usage error\n",
      USAGE, DEFAULT_CONFIGURATION, SDK_ROOT_VARIABLE, SDK_BOOTLOADER, DEFAULT_DEVICE,
      DEFAULT_FINAL_MARK, SDK_ROOT_VARIABLE);
}

std::string_view usage_hint() { return USAGE; }

}  // namespace tavrun
