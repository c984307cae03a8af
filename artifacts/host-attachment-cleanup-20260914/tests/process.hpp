// Runs a program as a user would: its own process, a working directory, an
// environment, and its standard output, error and exit status captured.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace reattach_test {

struct ProcessResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct ProcessRequest {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> environment;
  // Fed to the program's standard input, which then ends; nullopt: the
  // program shares this process's standard input.
  std::optional<std::string> standard_input;
  // Standard error is a pseudo-terminal instead of a pipe (what the program
  // writes there is read back through it, newlines as "\r\n").
  bool stderr_terminal = false;
};

ProcessResult run_process(const ProcessRequest& request);

// The lines of `text` (a program's output), and the last of them ("" when
// there is none).
std::vector<std::string> lines(const std::string& text);
std::string last_line(const std::string& text);

}  // namespace reattach_test
