// tavpkg: inspect and check application packages, and write the fixtures
// (package, configuration image, bootloader ELF) that tests and demos use.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "command.hpp"
#include "tav_runtime/trace_file.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_tools/standard_output.hpp"

namespace tavpkg {
namespace {

std::vector<Command>& table() {
  static std::vector<Command> commands;
  return commands;
}

void print_help(std::FILE* out) {
  fmt::print(out, "usage: tavpkg COMMAND [ARGS...]\n\ncommands:\n");
  std::vector<Command> sorted = table();
  std::ranges::sort(sorted, {}, &Command::name);
  for (const Command& c : sorted) fmt::print(out, "  {:<40} {}\n", c.usage, c.summary);
  fmt::print(out,
             "\n`tavpkg COMMAND --help` shows one command's usage; `tavpkg --version` the "
             "version.\n"
             "\n"
             "environment:\n"
             "  TAV_TRACE   a file: the command's spans are written there as a trace\n"
             "See README.md in full.\n"
             "\n"
             "exit status:\n"
             "  0     success (diff: the packages are the same)\n"
             "  1     a failure, said on standard error (check: not a valid package; diff: the\n"
             "        packages differ)\n"
             "  2     a usage error (diff: also a file it cannot read or that is no package)\n"
             "  3     check: a valid package whose tile count the loader refuses\n"
             "  130   stopped by SIGINT (Ctrl-C); 143 by SIGTERM, 129 by SIGHUP: 128 + the\n"
             "        signal's number, once the file being written is finished or not written.\n"
             "        The same signal again within a second is the same request; a later or a\n"
             "        different one ends at once\n"
             "  141   standard output's reader went away (SIGPIPE, as with `| head`)\n");
}

// Runs `command`: the commands print with fmt, which throws when a write
// to standard output fails; that failure is the output's, checked in main.
int run_checked(const Command& command, std::span<const std::string_view> args,
                tav_tools::CheckedOutput& out) {
  try {
    return command.run(args);
  } catch (const std::system_error& e) {
    out.failed(e.code().value());
    return 1;
  }
}

}  // namespace

bool register_command(const Command& command) {
  table().push_back(command);
  return true;
}

}  // namespace tavpkg

int main(int argc, char** argv) {
  using namespace tavpkg;
  // First, while this is the only thread: an interrupted command still
  // writes its file whole (or not at all), then exits 128 + the signal.
  tav_tools::SignalStop::install();
  tav_tools::CheckedOutput& out = tav_tools::standard_output();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    print_help(stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(stdout);
    return tav_tools::exit_status("tavpkg", 0, out);
  }
  if (args[0] == "--version") {
    fmt::print("tavpkg {}\n", TAV_VERSION);
    return tav_tools::exit_status("tavpkg", 0, out);
  }
  // The trace (TAV_TRACE) is written when main returns.
  const auto trace = tav_runtime::TraceFile::from_environment(
      [](const std::string& path, const std::string& reason) {
        fmt::print(stderr, "tavpkg: could not write trace file {}: {}\n", path, reason);
      },
      tav_tools::stop_token());
  for (const Command& c : table()) {
    if (c.name != args[0]) continue;
    std::span<const std::string_view> rest(args.begin() + 1, args.end());
    const std::string tool = fmt::format("tavpkg {}", c.name);
    if (std::ranges::find(rest, "--help") != rest.end()) {
      fmt::print("usage: tavpkg {}\n{}\n", c.usage, c.summary);
      if (!c.details.empty()) fmt::print("\n{}", c.details);
      return tav_tools::exit_status(tool, 0, out);
    }
    // diff keeps 0 and 1 for its answer; its trouble is 2.
    return tav_tools::exit_status(tool, run_checked(c, rest, out), out, c.name == "diff" ? 2 : 1);
  }
  fmt::print(stderr, "tavpkg: unknown command '{}'\n\n", args[0]);
  print_help(stderr);
  return 2;
}
