// Runs a program as a user would: its own process, a working directory, an
// environment, and its standard output, error and exit status captured.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace reattach_test {

struct ProcessResult {
  int exit_status = -1;          // -1 when the process did not exit normally
  int term_signal = 0;           // the signal that ended it, when one did
  std::size_t signals_sent = 0;  // steps of ProcessRequest::signals carried out
  std::string out;
  std::string err;
};

// A signal sent to the running program once its standard error holds
// `after_stderr` (looking from the step before) and `delay` has passed since
// that text was seen.
struct SignalStep {
  int signal = 0;
  std::string after_stderr;
  std::chrono::milliseconds delay{0};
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
  // Standard input stays open (and empty beyond `standard_input`) until the
  // program ends, as a terminal or a slow producer would.
  bool hold_standard_input = false;
  // Standard output goes to this file (for example "/dev/full") instead of
  // being captured.
  std::optional<std::string> stdout_path;
  // Standard output is a pipe whose reader goes away once it has read this
  // many bytes (0: before the program writes anything), as `| head` does.
  std::optional<std::size_t> close_stdout_after;
  // Signals sent in order while the program runs.
  std::vector<SignalStep> signals;
};

// Why tests that need a pseudo-terminal cannot run here (no /dev/pts, or
// openpty failing), or nullopt when they can.
std::optional<std::string> terminal_unavailable();

ProcessResult run_process(const ProcessRequest& request);

// The lines of `text` (a program's output), and the last of them ("" when
// there is none).
std::vector<std::string> lines(const std::string& text);
std::string last_line(const std::string& text);

}  // namespace reattach_test
