// The command table of tavpkg: each command registers itself from its own file.
#pragma once

#include <span>
#include <string_view>

namespace tavpkg {

struct Command {
  std::string_view name;
  std::string_view usage;    // e.g. "check FILE"
  std::string_view summary;  // one line for --help
  // Receives the arguments after the command name; returns the exit status.
  int (*run)(std::span<const std::string_view> args);
  // More text for `tavpkg COMMAND --help`, after the summary; may be empty.
  std::string_view details = {};
};

// Adds a command to the table; use from a namespace-scope initialiser:
//   const bool registered = tavpkg::register_command({...});
bool register_command(const Command& command);

}  // namespace tavpkg
