// tavpkg: inspect and check application packages, and write the fixtures
// (package, configuration image, bootloader ELF) that tests and demos use.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "tav_runtime/trace_file.hpp"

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
             "version.\n");
}

}  // namespace

bool register_command(const Command& command) {
  table().push_back(command);
  return true;
}

}  // namespace tavpkg

int main(int argc, char** argv) {
  using namespace tavpkg;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    print_help(stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(stdout);
    return 0;
  }
  if (args[0] == "--version") {
    fmt::print("tavpkg {}\n", TAV_VERSION);
    return 0;
  }
  // The trace (TAV_TRACE) is written when main returns.
  const auto trace = tav_runtime::TraceFile::from_environment(
      [](const std::string& path, const std::string& reason) {
        fmt::print(stderr, "tavpkg: could not write trace file {}: {}\n", path, reason);
      });
  for (const Command& c : table()) {
    if (c.name != args[0]) continue;
    std::span<const std::string_view> rest(args.begin() + 1, args.end());
    if (std::ranges::find(rest, "--help") != rest.end()) {
      fmt::print("usage: tavpkg {}\n{}\n", c.usage, c.summary);
      if (!c.details.empty()) fmt::print("\n{}", c.details);
      return 0;
    }
    return c.run(rest);
  }
  fmt::print(stderr, "tavpkg: unknown command '{}'\n\n", args[0]);
  print_help(stderr);
  return 2;
}
