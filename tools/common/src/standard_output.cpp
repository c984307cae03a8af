// Checked writes to standard output and the exit status they lead to.
#include "tav_tools/standard_output.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tav_os/os_error.hpp"
#include "tav_tools/signal_stop.hpp"

namespace tav_tools {
namespace {

// The last words of a tool: a failing standard error has nobody to tell.
void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

std::expected<void, int> write_stdout(std::string_view text) {
  // Cleared so a failure that sets no errno can be told apart and reported as EIO.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return std::unexpected(errno != 0 ? errno : EIO);
  }
  return {};
}

std::expected<void, int> close_stdout() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  // ferror also catches an error left by an earlier unchecked write even when this flush succeeds.
  const bool clean = flushed && std::ferror(stdout) == 0;
  const int flush_error = errno;
  // Closed even after a failure, so that nothing is flushed again at exit.
  errno = 0;
  const bool closed = std::fclose(stdout) == 0;
  const int close_error = errno;
  // The flush failure is reported ahead of a close failure.
  if (!clean) return std::unexpected(flush_error != 0 ? flush_error : EIO);
  if (!closed) return std::unexpected(close_error != 0 ? close_error : EIO);
  return {};
}

bool CheckedOutput::write(std::string_view text) {
  // After any failure or the close, writes are refused without touching stdout, so only the first
  // failure is kept.
  if (closed_ || broken_pipe_ || error_) return false;
  if (auto written = write_stdout(text); !written) {
    failed(written.error());
    return false;
  }
  return true;
}

void CheckedOutput::close() {
  if (closed_) return;
  closed_ = true;
  if (auto done = close_stdout(); !done && !broken_pipe_ && !error_) failed(done.error());
}

void CheckedOutput::failed(int error) {
  if (broken_pipe_ || error_) return;
  // A closed pipe is not reported as an error: the stop is asked for as SIGPIPE, which exit_status
  // turns into a quiet 141.
  if (error == EPIPE) {
    broken_pipe_ = true;
    request_stop(SIGPIPE);
  } else {
    error_ = error;
    request_stop(0);
  }
}

CheckedOutput& standard_output() {
  static CheckedOutput output;
  return output;
}

int exit_status(std::string_view tool, int status, CheckedOutput& out, int output_failure_status) {
  out.close();
  const int signal = stop_signal();
  // The second test covers a broken pipe with no waiter installed, or after the tool's own stop
  // came first, which still ends quietly.
  if (signal == SIGPIPE || (signal == 0 && out.broken_pipe())) return 128 + SIGPIPE;
  if (signal != 0) {
    say(fmt::format("{}: {}\n", tool, interrupted_message(signal)));
    return 128 + signal;
  }
  // Reached only when no signal stopped the run; an output failure then outranks the work's own
  // status.
  if (out.error()) {
    say(fmt::format("{}: cannot write to standard output: {}\n", tool,
                    tav_os::os_error_message(*out.error())));
    return output_failure_status;
  }
  return status;
}

}  // namespace tav_tools
