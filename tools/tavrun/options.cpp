// Parsing tavrun's command line. One table names each option once: the
// parser, the usage line, --help and the checks of --list all read it.
#include "options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "tav_driver/sync_marks.hpp"

namespace tavrun {
namespace {

using Applied = std::expected<void, std::string>;

// Decimal, or hexadecimal after 0x; nothing else (no sign, no spaces).
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // For example, "42" gives 42, "0x2A" gives 42, and "0X2a" gives 42 as well.
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Emptiness is checked after the prefix is removed, so a bare "0x" is refused. A sign, a space,
  // trailing text such as "0x0x1", or a value above UINT32_MAX makes from_chars fail or stop
  // early, and each of these is refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Splits at the first '=' only. For example, "scale=in=1.bin" gives call "scale" with input
// "in=1.bin", "scale" gives no input (zeros), and "scale=" gives an empty input, which add_call
// refuses.
CallRequest parse_call(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return CallRequest{std::string(text), std::nullopt};
  return CallRequest{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

// A path option: any non-empty text.
template <auto Field>
[[nodiscard]] Applied set_path(Options& options, std::string_view name, std::string_view value) {
  if (value.empty()) return std::unexpected(fmt::format("{} needs a non-empty value", name));
  // Field is a pointer to an Options member, so one template sets --config, --bootloader or
  // --output-dir.
  options.*Field = std::string(value);
  return {};
}

// Ignores its name and value. The parser refuses an attached value for a flag before this is
// called, and a flag given twice simply stays true.
template <auto Field>
[[nodiscard]] Applied set_flag(Options& options, std::string_view, std::string_view) {
  options.*Field = true;
  return {};
}

// A mark is what the card's synchronisation register holds: a larger one
// would be refused only once the card is open and loaded.
[[nodiscard]] Applied set_final_mark(Options& options, std::string_view, std::string_view value) {
  const std::optional<std::uint32_t> number = parse_u32(value);
  // Bounded here so that a mark too large for the card's synchronisation register is a usage error
  // rather than a failure after loading.
  if (!number || *number > tav_driver::MAX_HSP_MARK) {
    return std::unexpected(fmt::format("--final-mark needs a number from 0 to {}, not '{}'",
                                       tav_driver::MAX_HSP_MARK, value));
  }
  options.final_mark = *number;
  return {};
}

[[nodiscard]] Applied set_repeat(Options& options, std::string_view, std::string_view value) {
  const std::optional<std::uint32_t> number = parse_u32(value);
  // Only zero is refused here, because parse_u32 already limits the value to UINT32_MAX.
  if (!number || *number == 0) {
    return std::unexpected(
        fmt::format("--repeat needs a number from 1 to {}, not '{}'", UINT32_MAX, value));
  }
  options.repeat = *number;
  return {};
}

[[nodiscard]] Applied add_device(Options& options, std::string_view name, std::string_view value) {
  // Only emptiness is checked here. Whether the value names a card is decided later by
  // select_cards.
  if (value.empty()) return std::unexpected(fmt::format("{} needs a non-empty value", name));
  options.devices.emplace_back(value);
  return {};
}

[[nodiscard]] Applied set_wait(Options& options, std::string_view, std::string_view value) {
  const std::optional<std::uint32_t> number = parse_u32(value);
  if (!number || *number > MAX_WAIT_SECONDS) {
    return std::unexpected(
        fmt::format("--wait-for-device needs a number of seconds from 0 to {}, not '{}'",
                    MAX_WAIT_SECONDS, value));
  }
  // The upper bound MAX_WAIT_SECONDS is checked above, so this conversion never sees an
  // out-of-range count.
  options.wait_for_device = std::chrono::seconds(*number);
  return {};
}

[[nodiscard]] Applied add_call(Options& options, std::string_view, std::string_view value) {
  CallRequest call = parse_call(value);
  // For example, "=in.bin" names no call, while "scale=" names a call but an empty input. Both are
  // refused.
  if (call.name.empty()) return std::unexpected(fmt::format("--call '{}' names no call", value));
  if (call.input && call.input->empty()) {
    return std::unexpected(
        fmt::format("--call '{}' names no input (leave out '=' for zeros)", value));
  }
  options.calls.push_back(std::move(call));
  return {};
}

// Where an option may appear besides a run that loads the card.
enum class Scope : std::uint8_t {
  Run,      // needs the card: refused with --list
  Any,      // a run or --list
  Answers,  // answered at once, whatever else is given (--help, --version)
};

// One row of the option table. The parser, usage_hint, help_text and the --list check all read
// these rows.
struct OptionSpec {
  std::string_view name;
  std::string_view alias;  // a short form, or empty
  // Whether this is empty decides whether the option consumes a value, both in parsing and in its
  // synopsis.
  std::string_view value;  // the value's placeholder; empty for a flag
  // Only options with a value are checked for repetition. A flag given twice is never refused.
  bool repeatable;
  Scope scope;
  // Its --help text; {config}, {sdk}, {bootloader}, {device} and {mark}
  // stand for the defaults.
  std::string_view help;
  // Always called with the option's canonical name, even when it was given by its alias, so error
  // texts name the long form.
  Applied (*apply)(Options&, std::string_view name, std::string_view value);
};

// Row order is the order shown in the usage line and in --help.
constexpr std::array OPTIONS = {
    OptionSpec{"--config", "", "FILE", false, Scope::Run,
               "configuration image (default: {config} in the working directory)",
               &set_path<&Options::configuration>},
    OptionSpec{"--bootloader", "", "FILE", false, Scope::Run,
               "tile bootloader ELF file (`tavpkg make-bootloader` writes one for the\n"
               "emulated card; default: ${sdk}{bootloader})",
               &set_path<&Options::bootloader>},
    OptionSpec{"--device", "", "SEL", true, Scope::Run,
               "the card to run on: an index or an identity among the visible cards\n"
               "(TAV_VISIBLE_DEVICES), 'all', or a device node path starting with '/';\n"
               "may be given many times: the run goes on every card named, at once,\n"
               "one thread each (default: {device}, below TAV_HOST_ROOT when it is set,\n"
               "or the first visible card when TAV_VISIBLE_DEVICES is set)",
               &add_device},
    OptionSpec{"--wait-for-device", "", "SECONDS", false, Scope::Run,
               "wait up to SECONDS (0 to {max_wait}) for a card another process holds,\n"
               "saying once who holds it (default: 0, a held card fails at once)",
               &set_wait},
    OptionSpec{"--final-mark", "", "N", false, Scope::Run,
               "mark of the application's initial synchronisation, 0 to {max_mark}\n"
               "(default: {mark}; 0 means the number of loader batches)",
               &set_final_mark},
    OptionSpec{"--call", "", "NAME[=INPUT]", true, Scope::Run,
               "invoke the host call NAME; may be given many times. INPUT is a file of\n"
               "raw bytes, '-' for standard input (one call at most), or left out for\n"
               "zeros; its length must be the call's input size (a stream is read to\n"
               "that size plus one byte)",
               &add_call},
    OptionSpec{"--repeat", "", "N", false, Scope::Run, "invoke each call N times (default: 1)",
               &set_repeat},
    OptionSpec{"--output-dir", "", "DIR", false, Scope::Run,
               "write each invocation's output to DIR/NAME.K.bin, K counting the\n"
               "invocations of NAME from 1; DIR is created, with its parents, when it\n"
               "does not exist (default: outputs are not kept)",
               &set_path<&Options::output_dir>},
    OptionSpec{"--json", "", "", false, Scope::Any, "print the report as one JSON document",
               &set_flag<&Options::json>},
    OptionSpec{"--quiet", "", "", false, Scope::Any,
               "no progress line on standard error while loading", &set_flag<&Options::quiet>},
    OptionSpec{"--list", "", "", false, Scope::Any,
               "print the package's host calls (sizes, phases, mode); touches no device",
               &set_flag<&Options::list>},
    OptionSpec{"--help", "-h", "", false, Scope::Answers, "print this text",
               &set_flag<&Options::help>},
    OptionSpec{"--version", "", "", false, Scope::Answers, "print the version",
               &set_flag<&Options::version>},
};

// Only exact matches on the name or a non-empty alias are found. For example, "-h" finds --help,
// while "--conf" and "-h=x" find nothing.
const OptionSpec* find_option(std::string_view name) {
  const auto it = std::ranges::find_if(OPTIONS, [&](const OptionSpec& o) {
    return o.name == name || (!o.alias.empty() && o.alias == name);
  });
  return it == OPTIONS.end() ? nullptr : &*it;
}

// "--config FILE", "--call NAME[=INPUT]", "--json".
std::string synopsis(const OptionSpec& option) {
  // A flag shows its name alone, and a valued option shows its name and placeholder.
  return option.value.empty() ? std::string(option.name)
                              : fmt::format("{} {}", option.name, option.value);
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  // --help and --version answer whatever else the line holds, up to "--".
  for (std::string_view arg : args) {
    // Scanning stops at "--", so a package path written as "--help" after it is not taken for the
    // option.
    if (arg == "--") break;
    // Only a bare name matches here. "--help=x" is not found, and the second pass reports that
    // --help takes no value.
    if (const OptionSpec* option = find_option(arg); option && option->scope == Scope::Answers) {
      if (auto applied = option->apply(options, option->name, {}); !applied) {
        return std::unexpected(applied.error());
      }
    }
  }
  // Returned before any other check, so --help and --version answer even without a package or with
  // bad options.
  if (options.help || options.version) return options;

  // Keyed by canonical name, so repeated valued options are caught whichever form was used.
  std::set<std::string_view> seen;
  std::vector<const OptionSpec*> given;
  bool package_given = false;
  bool options_ended = false;
  const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // After "--", any text without a leading '-', or exactly STANDARD_INPUT, is the package. For
    // example, "tavrun - --list" takes the package from standard input.
    if (options_ended || !arg.starts_with("-") || arg == STANDARD_INPUT) {
      if (package_given) return fail(fmt::format("unexpected argument '{}'", arg));
      // An empty argument lands here because it does not start with '-'.
      if (arg.empty()) return fail("the package path is empty");
      options.package = std::string(arg);
      package_given = true;
      continue;
    }
    // Only the first "--" ends options. A later one falls into the branch above and becomes the
    // package or an unexpected argument.
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // --name VALUE or --name=VALUE.
    std::string_view name = arg;
    std::optional<std::string_view> attached;
    // The attached form applies only to long options. "-h=x" keeps its whole text as the name and
    // is unknown.
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      name = arg.substr(0, equals);
      attached = arg.substr(equals + 1);
    }
    const OptionSpec* option = find_option(name);
    if (option == nullptr) return fail(fmt::format("unknown option {}", name));
    std::string_view value;
    if (option->value.empty()) {
      if (attached) return fail(fmt::format("{} takes no value", option->name));
    } else if (attached) {
      value = *attached;
    } else if (i + 1 == args.size()) {
      return fail(fmt::format("{} needs a value", option->name));
    } else {
      // The next argument is taken as the value even when it starts with '-'. For example,
      // "--config --json" sets the configuration path to "--json".
      value = args[++i];
    }
    // Checked after the value is consumed, so the error names the repeated option and not its
    // value.
    if (!option->value.empty() && !option->repeatable && !seen.insert(option->name).second) {
      return fail(fmt::format("{} is given more than once", option->name));
    }
    if (auto applied = option->apply(options, option->name, value); !applied) {
      return fail(std::move(applied.error()));
    }
    // Kept so that run-only options are refused with --list even when they appear before --list on
    // the line.
    given.push_back(option);
  }

  if (!package_given) return fail("no PACKAGE given");
  // Counts only calls whose input is exactly STANDARD_INPUT. Calls with no input read zeros and
  // are not counted.
  const auto stdin_readers = std::ranges::count(
      options.calls, std::optional<std::string>(STANDARD_INPUT), &CallRequest::input);
  if (stdin_readers > 1) {
    return fail(fmt::format("standard input ('-') can feed one call only, not {}", stdin_readers));
  }
  if (options.list) {
    for (const OptionSpec* option : given) {
      // Only Scope::Run options are refused. --json and --quiet stay allowed with --list.
      if (option->scope == Scope::Run) {
        return fail(fmt::format("--list touches no device and takes no {}", option->name));
      }
    }
  }
  return options;
}

std::string usage_hint() {
  // Wrapped below the program name, as a shell user reads it.
  std::string out = "usage: tavrun PACKAGE";
  // The column at which a usage line wraps.
  constexpr std::size_t WIDTH = 96;
  // Wrapped lines line up under the first option, 14 columns in, the width of "usage: tavrun ".
  const std::string indent(std::string_view("usage: tavrun ").size(), ' ');
  std::size_t line_start = 0;
  for (const OptionSpec& option : OPTIONS) {
    // Options of Scope::Answers and --list are left out of the first line. The --list form gets
    // its own usage line at the end.
    if (option.scope == Scope::Answers || option.name == "--list") continue;
    std::string item = fmt::format("[{}]{}", synopsis(option), option.repeatable ? "..." : "");
    // The 1 is the space before the item. An item that would pass 96 columns starts a new,
    // indented line instead.
    if (out.size() - line_start + 1 + item.size() > WIDTH) {
      out += "\n";
      line_start = out.size();
      out += indent + item;
    } else {
      out += " " + item;
    }
  }
  out += "\n       tavrun PACKAGE --list\n";
  return out;
}

std::string help_text() {
  constexpr std::size_t HELP_COLUMN = 20;
  std::string options;
  for (const OptionSpec& option : OPTIONS) {
    // fmt::runtime is needed because the help texts are checked at run time, not compile time.
    // Named arguments that a text does not use are ignored by fmt.
    const std::string help = fmt::format(
        fmt::runtime(option.help), fmt::arg("config", DEFAULT_CONFIGURATION),
        fmt::arg("sdk", SDK_ROOT_VARIABLE), fmt::arg("bootloader", SDK_BOOTLOADER),
        fmt::arg("device", DEFAULT_DEVICE), fmt::arg("mark", DEFAULT_FINAL_MARK),
        fmt::arg("max_mark", tav_driver::MAX_HSP_MARK), fmt::arg("max_wait", MAX_WAIT_SECONDS));
    std::string head = synopsis(option);
    // An alias follows the synopsis, as in "--help, -h".
    if (!option.alias.empty()) head += fmt::format(", {}", option.alias);
    std::string_view rest = help;
    bool first = true;
    // A synopsis wider than its column stands on a line of its own.
    if (head.size() > HELP_COLUMN) {
      options += fmt::format("  {}\n", head);
      first = false;
    }
    // The loop runs once even for an empty help text, so the head line is still printed. Each '\n'
    // in a help text starts a further line aligned at the help column.
    while (!rest.empty() || first) {
      const std::size_t end = rest.find('\n');
      // The head is padded to HELP_COLUMN, so every help line starts at column 23: two spaces,
      // twenty columns and one space.
      options += fmt::format("  {:<{}} {}\n", first ? head : "", HELP_COLUMN, rest.substr(0, end));
      // A text without a further '\n' is used up whole, which ends the loop after its last line.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      first = false;
    }
  }
  // SDK_ROOT_VARIABLE is padded to the same 20 columns as the environment names written out
  // literally below it.
  return fmt::format(
      "{}\n"
      "Reads and validates the application package PACKAGE, opens the card, initialises it and\n"
      "replays the configuration image, loads the application and starts its host exchange\n"
      "session. Then invokes each --call in the order given, each --repeat times, and prints\n"
      "one line per invocation: call, invocation, mode, input and output bytes, time and the\n"
      "XXH3-64 digest of the output. Without --call nothing is invoked: a load check.\n"
      "Every input is read and checked before the card is opened.\n"
      "With several cards (--device given more than once, or 'all'), the inputs are read\n"
      "once and the same run goes on every card at once, one thread each: each report\n"
      "line starts with \"card INDEX: \", a line per card says whether it passed, and\n"
      "--output-dir DIR keeps each card's outputs in DIR/INDEX.\n"
      "\n"
      "options:\n"
      "{}"
      "\n"
      "environment:\n"
      "  {:<20} the SDK root directory; the default bootloader is below it\n"
      "  TAV_EMULATOR         not empty: run on the emulated card (TAV_EMULATOR=1 for the\n"
      "                       defaults; the value carries its settings, and an invalid one\n"
      "                       is a usage error); replay=FILE: a recording answers as the card\n"
      "  TAV_RECORD           a file: everything that crosses the card interface is recorded\n"
      "                       there (tavrec reads it); with several cards, one recording\n"
      "                       per card, at PATH.INDEX\n"
      "  TAV_VISIBLE_DEVICES  the cards this run may use: indices or identities, comma-\n"
      "                       separated, renumbered from 0 in the order listed (unset:\n"
      "                       every card; an entry naming no card is a usage error)\n"
      "  TAV_HOST_ROOT        the directory the host's /dev and /sys are found below for\n"
      "                       the list of cards (default: /)\n"
      "  TAV_LOG              log filter: a level, or target=level directives (default: info)\n"
      "  TAV_LOG_FORMAT       json: log lines as JSON objects; anything else: plain text\n"
      "  NO_COLOR             not empty: plain log text without styling\n"
      "  TAV_TRACE            a file: the run's spans are written there as a trace\n"
      "  TAV_HUGE_PAGES       0: host buffers on ordinary pages, never huge pages\n"
      "  TAV_VISIBLE_DEVICES  the cards this process may use: indices or identities,\n"
      "                       comma-separated (empty: none)\n"
      "  TAV_HOST_ROOT        the directory /dev and /sys are found below (default: /)\n"
      "See README.md for each in full.\n"
      "\n"
      "exit status:\n"
      "  0     every call succeeded (with --list: the calls were listed)\n"
      "  1     a failure; one line on standard error names the step, the file or device\n"
      "        and the cause\n"
      "  2     a usage error: a bad option or value, or an invalid TAV_EMULATOR, a\n"
      "        --device or TAV_VISIBLE_DEVICES entry that names no card\n"
      "  3     a valid package whose tile count the loader refuses (as `tavpkg check`)\n"
      "  4     the card is held by another process (with several cards: every card that\n"
      "        failed was held; any other failure is 1)\n"
      "  130   stopped by SIGINT (Ctrl-C); 143 by SIGTERM, 129 by SIGHUP: 128 + the\n"
      "        signal's number, once the run has unwound. The same signal again within\n"
      "        a second is the same request; a later or a different one ends at once\n"
      "  141   standard output's reader went away (SIGPIPE, as with `| head`)\n",
      usage_hint(), options, SDK_ROOT_VARIABLE);
}

}  // namespace tavrun
