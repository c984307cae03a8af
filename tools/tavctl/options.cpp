// Parsing tavctl's command line. One table names each option once, with the
// commands that take it: the parser, the usage lines and --help read it.
#include "options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "tav_driver/cards.hpp"
#include "tav_tools/option_words.hpp"

namespace tavctl {
namespace {

using Applied = std::expected<void, std::string>;

// Which commands an option belongs to, as a mask of (1 << Command).
constexpr unsigned bit(Command command) { return 1u << static_cast<unsigned>(command); }
// EVERY is the four card commands and leaves out the Slurm ones. An option that Slurm's commands
// take must add SLURM itself, so `slurm gres-conf --json` is refused.
constexpr unsigned EVERY =
    bit(Command::List) | bit(Command::Who) | bit(Command::Health) | bit(Command::Validate);
// These are the commands that open cards and replay the configuration image on them.
constexpr unsigned OPENS_CARDS = bit(Command::Health) | bit(Command::Validate);
constexpr unsigned SLURM = bit(Command::SlurmGresConf) | bit(Command::SlurmTaskProlog);
// The word before Slurm's commands: `tavctl slurm gres-conf`.
constexpr std::string_view SLURM_WORD = "slurm";

// Each command has one row. `name` is what the user types, which is two words for Slurm's
// commands. `takes_selections` allows SEL operands, and `summary` is the text --help shows.
struct CommandSpec {
  Command command;
  std::string_view name;
  bool takes_selections;
  std::string_view summary;
};

// The order of this table is the order of the usage and help lines. find_command and command_name
// search it linearly.
constexpr std::array COMMANDS = {
    CommandSpec{Command::List, "list", false,
                "the visible cards: index, identity, node, emulated or not, holder"},
    CommandSpec{Command::Who, "who", false, "the visible cards that a process holds, and who"},
    CommandSpec{Command::Health, "health", true,
                "opens each selected card that is free, brings it up, replays the\n"
                "configuration image and releases it; seconds per card"},
    CommandSpec{Command::Validate, "validate", true,
                "health, then a load and invocations whose outputs are checked\n"
                "against the card's output formula (--level)"},
    CommandSpec{Command::SlurmGresConf, "slurm gres-conf", false,
                "prints gres.conf lines for every card of the host, in card\n"
                "order (Slurm's index N is card N), and the node's Gres= fragment"},
    CommandSpec{Command::SlurmTaskProlog, "slurm task-prolog", false,
                "for Slurm's TaskProlog (through the installed wrapper\n"
                "libexec/tav/slurm-task-prolog): prints `export\n"
                "TAV_VISIBLE_DEVICES=...`, the cards of the job's tav GRES on this\n"
                "node (none: empty); exits 1 when they cannot be told, so the task\n"
                "does not start"},
};

// Field is a pointer to a bool member of Options. The option's name and value are ignored, so a
// flag is only ever set to true.
template <auto Field>
[[nodiscard]] Applied set_flag(Options& options, std::string_view, std::string_view) {
  options.*Field = true;
  return {};
}

// A path option: any non-empty text.
template <auto Field>
[[nodiscard]] Applied set_path(Options& options, std::string_view name, std::string_view value) {
  // An empty value is refused here rather than stored as a path. Repetition is caught earlier, in
  // parse_options.
  if (value.empty()) return std::unexpected(fmt::format("{} needs a non-empty value", name));
  options.*Field = std::string(value);
  return {};
}

// Only the exact lowercase words are accepted, so "Quick" fails with the message below.
[[nodiscard]] Applied set_level(Options& options, std::string_view, std::string_view value) {
  if (value == "quick") {
    options.level = Level::Quick;
  } else if (value == "full") {
    options.level = Level::Full;
  } else {
    return std::unexpected(fmt::format("--level takes quick or full, not '{}'", value));
  }
  return {};
}

struct OptionSpec {
  std::string_view name;
  std::string_view alias;  // a short form, or empty
  std::string_view value;  // the value's placeholder; empty for a flag
  unsigned commands;       // the commands that take it (the answers: all)
  bool answers;            // answered at once, whatever else is given
  std::string_view help;
  // Setters are always called with the option's long name, even when the alias was typed, so their
  // messages name the long form.
  Applied (*apply)(Options&, std::string_view name, std::string_view value);
};

// --help and --version are the only rows with `answers` set. parse_options applies them in its
// first pass and returns before it checks which commands an option belongs to.
constexpr std::array OPTIONS = {
    OptionSpec{"--level", "", "quick|full", bit(Command::Validate), false,
               "quick (default): a 64-tile load of a generated package and one\n"
               "invocation, under 10 s a card; full: the 2048-tile canonical\n"
               "package and every one of its calls",
               &set_level},
    OptionSpec{"--configuration", "", "FILE", OPENS_CARDS, false,
               "configuration image replayed onto each card (default: the\n"
               "generated image `tavpkg make-config` writes)",
               &set_path<&Options::configuration>},
    OptionSpec{"--bootloader", "", "FILE", bit(Command::Validate), false,
               "tile bootloader ELF file (default: the generated one `tavpkg\n"
               "make-bootloader` writes)",
               &set_path<&Options::bootloader>},
    OptionSpec{"--json", "", "", EVERY, false, "print one JSON document instead of the table",
               &set_flag<&Options::json>},
    OptionSpec{"--node-name", "", "HOST", bit(Command::SlurmGresConf), false,
               "the node's name in slurm.conf (default: the host name up to its\n"
               "first dot, slurmd's default)",
               &set_path<&Options::node_name>},
    OptionSpec{"--host-root", "", "DIR", EVERY | SLURM, false,
               "discover the host's cards below DIR/dev and DIR/sys (as TAV_HOST_ROOT)",
               &set_path<&Options::host_root>},
    OptionSpec{"--help", "-h", "", EVERY | SLURM, true, "print this text",
               &set_flag<&Options::help>},
    OptionSpec{"--version", "", "", EVERY | SLURM, true, "print the version",
               &set_flag<&Options::version>},
};

// Matches the long name or the alias. The empty-alias test matters because the first pass of
// parse_options looks up every argument, "" included, and "" would otherwise match --level.
const OptionSpec* find_option(std::string_view name) {
  const auto it = std::ranges::find_if(OPTIONS, [&](const OptionSpec& o) {
    return o.name == name || (!o.alias.empty() && o.alias == name);
  });
  return it == OPTIONS.end() ? nullptr : &*it;
}

const CommandSpec* find_command(std::string_view name) {
  const auto it = std::ranges::find(COMMANDS, name, &CommandSpec::name);
  return it == COMMANDS.end() ? nullptr : &*it;
}

// Gives "--level quick|full" for an option with a value, or just "--json" for a flag.
std::string synopsis(const OptionSpec& option) {
  return option.value.empty() ? std::string(option.name)
                              : fmt::format("{} {}", option.name, option.value);
}

// Each line of `text` after the first indented to `column`.
std::string two_columns(std::string_view head, std::string_view text, std::size_t width) {
  // The loop runs at least once, so a head with empty text still gets a line. A trailing '\n' adds
  // no blank line, because the text is empty once it is consumed. For example, head "health" with
  // text "a\nb" gives "  health" padded to `width`, then " a", and a second line of blanks ending
  // in " b".
  std::string out;
  bool first = true;
  while (!text.empty() || first) {
    const std::size_t end = text.find('\n');
    out += fmt::format("  {:<{}} {}\n", first ? head : "", width, text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    first = false;
  }
  return out;
}

}  // namespace

// The result of find is not checked against end. This relies on each Command value having a row in
// COMMANDS, which holds for all six.
std::string_view command_name(Command command) {
  return std::ranges::find(COMMANDS, command, &CommandSpec::command)->name;
}

// The arguments are read twice. The first pass handles only the answering options, and the second
// is the full parse.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  // --help and --version answer whatever else the line holds, up to "--".
  for (const std::string_view arg : args) {
    // The first pass stops at "--". In "tavctl list -- --help", the "--help" is an operand, so
    // list refuses it as a card selection.
    if (arg == "--") break;
    if (const OptionSpec* option = find_option(arg); option && option->answers) {
      if (auto applied = option->apply(options, option->name, {}); !applied) {
        return std::unexpected(applied.error());
      }
    }
  }
  // Help and version return before any other check. So "tavctl bogus --help" prints help instead
  // of reporting an unknown command.
  if (options.help || options.version) return options;

  const auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  const CommandSpec* command = nullptr;
  // `seen` is keyed by the long name, so the alias and the long form of one option count as the
  // same option.
  std::set<std::string_view> seen;
  // Options are checked against the command only after the loop, so they may come before the
  // command word, as in "tavctl --level full validate".
  std::vector<const OptionSpec*> given;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An operand is any argument after "--", any argument that does not start with '-', or a lone
    // "-". The first operand is the command, and every later one is a card selection.
    if (options_ended || !arg.starts_with("-") || arg == "-") {
      if (command == nullptr) {
        std::string name(arg);
        // "slurm" takes the next argument as the second word of the command, even if it starts
        // with '-': "slurm --json" gives unknown command 'slurm --json'. After "--", "slurm" alone
        // is looked up and fails.
        if (arg == SLURM_WORD && !options_ended) {
          if (i + 1 >= args.size()) return fail("slurm needs a command: gres-conf or task-prolog");
          name = fmt::format("{} {}", SLURM_WORD, args[++i]);
        }
        command = find_command(name);
        if (command == nullptr) return fail(fmt::format("unknown command '{}'", name));
        continue;
      }
      if (!command->takes_selections) {
        return fail(fmt::format("{} takes no card selection, not '{}'", command->name, arg));
      }
      // An empty argument reaches this point because "" does not start with '-'.
      if (arg.empty()) return fail("an empty card selection");
      options.selections.emplace_back(arg);
      continue;
    }
    // Only the first "--" reaches this point. Once options have ended, a later "--" is taken by
    // the operand branch above.
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    const tav_tools::OptionWord word = tav_tools::split_option_word(arg);
    const OptionSpec* option = find_option(word.name);
    if (option == nullptr) return fail(fmt::format("unknown option {}", word.name));
    auto value = tav_tools::option_value(word, option->name, !option->value.empty(), args, i);
    if (!value) return fail(std::move(value.error()));
    // A repeated option is refused only after its value has been read.
    if (!seen.insert(option->name).second) {
      return fail(fmt::format("{} is given more than once", option->name));
    }
    if (auto applied = option->apply(options, option->name, *value); !applied) {
      return fail(std::move(applied.error()));
    }
    given.push_back(option);
  }
  // This happens, for example, with "tavctl --json" and no command word.
  if (command == nullptr) return fail("no command given");
  options.command = command->command;
  for (const OptionSpec* option : given) {
    // For example, "tavctl list --level full" fails with "list takes no --level".
    if ((option->commands & bit(command->command)) == 0) {
      return fail(fmt::format("{} takes no {}", command->name, option->name));
    }
  }
  return options;
}

// There is one line per command, and the answering options are left out. validate's line reads
// "usage: tavctl validate [SEL...] [--level quick|full] [--configuration FILE] [--bootloader FILE]
// [--json] [--host-root DIR]".
std::string usage_text() {
  std::string out;
  for (const CommandSpec& command : COMMANDS) {
    // `out` is empty only for the first command. So only that line starts with "usage:", and the
    // rest are aligned under it with six spaces.
    std::string line = fmt::format("{} tavctl {}", out.empty() ? "usage:" : "      ", command.name);
    if (command.takes_selections) line += " [SEL...]";
    for (const OptionSpec& option : OPTIONS) {
      if (option.answers || (option.commands & bit(command.command)) == 0) continue;
      line += fmt::format(" [{}]", synopsis(option));
    }
    out += line + "\n";
  }
  return out;
}

// The command and option sections are built from the same tables the parser reads, so a new row
// appears in help without editing this text. Two of the variable names come from tav_driver's
// constants.
std::string help_text() {
  std::string commands;
  for (const CommandSpec& command : COMMANDS) {
    commands += two_columns(command.name, command.summary, 20);
  }
  std::string options;
  for (const OptionSpec& option : OPTIONS) {
    std::string head = synopsis(option);
    // The alias follows the synopsis, as in "--help, -h".
    if (!option.alias.empty()) head += fmt::format(", {}", option.alias);
    options += two_columns(head, option.help, 20);
  }
  return fmt::format(
      "{}\n"
      "Lists the cards this process may use and checks that they work.\n"
      "\n"
      "commands:\n"
      "{}"
      "\n"
      "SEL names cards among the visible ones: an index, an identity (a bus address such\n"
      "as 0000:3b:00.0), `all`, or a node path starting with '/'. Without SEL, every\n"
      "visible card. A card another process holds is `busy`, not unhealthy.\n"
      "\n"
      "options:\n"
      "{}"
      "\n"
      "environment:\n"
      "  TAV_EMULATOR         not empty: the emulated cards (TAV_EMULATOR=1 for one card with\n"
      "                       the defaults, cards=N for N; an invalid value is a usage error)\n"
      "  {:<20} comma-separated indices or identities: the cards this process\n"
      "                       sees, renumbered from 0 in that order (unset: every card; empty:\n"
      "                       none); an entry that names no card is a usage error\n"
      "  {:<20} the directory discovery reads dev/ and sys/ below (default: /)\n"
      "  TAV_LOG              log filter: a level, or target=level directives (default: info)\n"
      "  TAV_LOG_FORMAT       json: log lines as JSON objects; anything else: plain text\n"
      "  NO_COLOR             not empty: plain log text without styling\n"
      "  TAV_TRACE            a file: the run's spans are written there as a trace\n"
      "  TAV_HUGE_PAGES       0: host buffers on ordinary pages, never huge pages\n"
      "  SLURM_JOB_ID, SLURMD_NODENAME\n"
      "                       slurm task-prolog: the job whose details `scontrol show job -d`\n"
      "                       (found on PATH) gives, and the node group read from them\n"
      "See README.md for each in full.\n"
      "\n"
      "Slurm: gres.conf's File= names each node as this process finds it (below\n"
      "--host-root when given), since slurmd stats it; run gres-conf on that node and\n"
      "regenerate it when cards change. Only job-level allocations map exactly: a step\n"
      "asking fewer cards than its job sees all of the job's cards. README.md has the\n"
      "whole set-up (slurm.conf, TaskProlog, the health check wrapper).\n"
      "\n"
      "exit status:\n"
      "  0     every selected card passed (list, who: the cards were listed); a card held\n"
      "        by another process under the default selection is reported busy\n"
      "  1     a card failed its check (the table or the JSON says which and why), or a\n"
      "        --configuration or --bootloader file could not be used; a slurm command\n"
      "        could not do its work (the reason on standard error)\n"
      "  2     a usage error: a bad command, option or value, a SEL that names no visible\n"
      "        card, an invalid TAV_VISIBLE_DEVICES or TAV_EMULATOR\n"
      "  4     no card failed, but a card named by SEL is held by another process\n"
      "  130   stopped by SIGINT (Ctrl-C); 143 by SIGTERM, 129 by SIGHUP: 128 + the\n"
      "        signal's number, once the card being checked is released. The same signal\n"
      "        again within a second is the same request; a later or a different one ends\n"
      "        at once\n"
      "  141   standard output's reader went away (SIGPIPE, as with `| head`)\n",
      usage_text(), commands, options, tav_driver::VISIBLE_DEVICES_VARIABLE,
      tav_driver::HOST_ROOT_VARIABLE);
}

}  // namespace tavctl
