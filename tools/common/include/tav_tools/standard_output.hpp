// Standard output, checked: each write is whole and flushed, and a failed
// write or close is an error rather than lost text. A reader that went away
// (a closed pipe) ends the run quietly, as SIGPIPE would have.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tav_tools {

// Writes `text` whole to standard output and flushes it; on failure, the
// system's error number (EPIPE: the reader has gone).
[[nodiscard]] std::expected<void, int> write_stdout(std::string_view text);
// Flushes and closes standard output; on failure (including an earlier
// write that failed unchecked), the system's error number.
[[nodiscard]] std::expected<void, int> close_stdout();

// A tool's standard output for one run. After the first failure nothing
// more is written and the stop is requested (see SignalStop): a closed pipe
// as SIGPIPE, any other failure on the tool's own account, kept for
// exit_status().
class CheckedOutput {
 public:
  // False once a write has failed (this one or an earlier one).
  bool write(std::string_view text);
  // Flushes and closes standard output (once); a failure counts as a write's.
  void close();
  // Records a failure found elsewhere (an unchecked write that threw).
  void failed(int error);

  // The first failure other than a closed pipe.
  std::optional<int> error() const { return error_; }
  bool broken_pipe() const { return broken_pipe_; }

 private:
  bool closed_ = false;
  bool broken_pipe_ = false;
  std::optional<int> error_;
};

// The process's standard output, for every part of a tool to write through.
CheckedOutput& standard_output();

// The status a tool exits with once its work returned `status`; closes
// `out` first. A stop asked for by signal N: 128 + N, saying
// "<tool>: interrupted by SIGxxx" on standard error, except for SIGPIPE or
// a closed pipe, which end quietly with 141. A failed standard output:
// "<tool>: cannot write to standard output: <reason>" and
// `output_failure_status`. Otherwise `status`.
int exit_status(std::string_view tool, int status, CheckedOutput& out,
                int output_failure_status = 1);

}  // namespace tav_tools
