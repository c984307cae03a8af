// Process runner for the end-to-end tests.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

// build_environment walks this to copy the test process's own variables into the child's
// environment.
extern char** environ;

namespace reattach_test {
namespace {

// Every inherited entry whose name appears in `changes` is dropped, then each change that holds a
// value is appended, so nullopt removes a variable. For example, {TAV_LOG: nullopt, NO_COLOR: "1"}
// drops any inherited TAV_LOG and NO_COLOR and adds "NO_COLOR=1". An entry without '=' is taken
// whole as its name.
std::vector<std::string> build_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Resetting to -1 makes a second call a no-op, which close_all relies on after drain has already
// closed some ends.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads standard output and error to their ends while writing `input` into
// standard input (when `in_fd` is open; closed once all is written unless
// the request holds it), sending the request's signals as their steps come
// due, and closing standard output's reader when the request says so.
void drain(pid_t pid, int& out_fd, int err_fd, int& in_fd, const std::string& input,
           const ProcessRequest& request, ProcessResult& result) {
  using Clock = std::chrono::steady_clock;
  // poll skips entries with a negative fd, so an absent standard input (in_fd -1) or an unused
  // stdout pipe costs nothing; sinks[i] matches fds[i] for the two outputs.
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::size_t written = 0;
  std::size_t next_signal = 0;
  // When the awaited text of the next step was first seen.
  bool text_seen = false;
  Clock::time_point text_seen_at = Clock::now();
  // With close_stdout_after 0 this is true before anything is read, so the check just below closes
  // the reader at once and the program's first write to standard output meets a closed pipe.
  const auto reader_gone = [&] {
    return request.close_stdout_after && result.out.size() >= *request.close_stdout_after;
  };
  const auto close_out = [&] {
    close_fd(out_fd);
    fds[0].fd = -1;
  };
  if (fds[0].fd >= 0 && reader_gone()) close_out();
  const auto input_done = [&] {
    // Holding input only stops polling it; the write end stays in `in_fd`, so the program never
    // sees end of input, and close_all closes it afterwards.
    if (request.hold_standard_input) {
      fds[2].fd = -1;  // kept open in `in_fd` until the program ends
    } else {
      close_fd(in_fd);
      fds[2].fd = -1;
    }
  };
  // With nothing to feed, input ends (or is held) before the program's first read.
  if (fds[2].fd >= 0 && input.empty()) input_done();
  char buffer[65536];
  // The loop ends only when both output streams have reached their end; standard input plays no
  // part in when it stops.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const bool signals_due = next_signal < request.signals.size();
    // A 5 ms timeout while signal steps remain lets their delays be checked even when the program
    // writes nothing; otherwise poll blocks until output arrives.
    if (::poll(fds, 3, signals_due ? 5 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A pseudo-terminal whose other side is closed reports EIO.
        fds[i].fd = -1;
      }
    }
    if (fds[0].fd >= 0 && reader_gone()) close_out();
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Any write error other than EINTR or EAGAIN gives up on the input; since SIGPIPE is ignored
      // during the run, a program that exits early shows up here as EPIPE.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) input_done();
    }
    if (next_signal < request.signals.size()) {
      const SignalStep& step = request.signals[next_signal];
      // The awaited text is searched for in all of standard error captured so far.
      if (!text_seen && result.err.find(step.after_stderr) != std::string::npos) {
        text_seen = true;
        text_seen_at = Clock::now();
      }
      // The delay is measured from when the text was first seen; resetting text_seen makes the
      // next step wait for its own text.
      if (text_seen && Clock::now() - text_seen_at >= step.delay) {
        ::kill(pid, step.signal);
        text_seen = false;
        result.signals_sent = ++next_signal;
      }
    }
  }
}

}  // namespace

ProcessResult run_process(const ProcessRequest& request) {
  ProcessResult result;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};  // [0] read here, [1] the program's standard error
  int in_pipe[2] = {-1, -1};   // [0] the program's standard input, [1] written here
  const auto close_all = [&] {
    for (int* pair : {out_pipe, err_pipe, in_pipe}) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  // With stdout_path set no pipe is made: out_pipe stays -1, and drain starts with standard output
  // already excluded.
  bool ready = request.stdout_path ? true : ::pipe2(out_pipe, O_CLOEXEC) == 0;
  if (ready && request.stderr_terminal) {
    // Close-on-exec on both terminal ends keeps them out of the program except through the dup2
    // onto standard error.
    ready = ::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) == 0 &&
            ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC) == 0 &&
            ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC) == 0;
  } else if (ready) {
    ready = ::pipe2(err_pipe, O_CLOEXEC) == 0;
  }
  if (ready && request.standard_input) ready = ::pipe2(in_pipe, O_CLOEXEC) == 0;
  // On any setup failure the result keeps its defaults, including exit_status -1 and empty output.
  if (!ready) {
    close_all();
    return result;
  }
  std::vector<std::string> env = build_environment(request.environment);
  // The argv and envp pointers refer into `env` and `args`, which are built before fork and stay
  // alive through execve.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {request.program};
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A program that exits without reading its input must not end this one.
  struct sigaction ignore {};
  struct sigaction previous {};
  // SIGPIPE is ignored in this process during the run, so a write to the input pipe of a program
  // that has exited fails with EPIPE; the previous action is restored before returning.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The program starts as from a shell: default signal actions (whatever
    // this test process inherited) and nothing blocked.
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (request.stdout_path) {
      const int file = ::open(request.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The exit codes 125, 126 and 127 tell apart a failed stdout file open, a failed chdir and a
      // failed execve.
      if (file < 0) _exit(125);
      ::dup2(file, STDOUT_FILENO);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (in_pipe[0] >= 0) ::dup2(in_pipe[0], STDIN_FILENO);
    if (!request.working_directory.empty() && ::chdir(request.working_directory.c_str()) != 0)
      _exit(126);
    ::execve(request.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes the child's ends of the pipes so that its reads see end of file once the
  // program exits.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(in_pipe[0]);
  if (pid > 0) {
    drain(pid, out_pipe[0], err_pipe[0], in_pipe[1], request.standard_input.value_or(""), request,
          result);
  }
  // A failed fork (pid -1) skips draining and waiting, so exit_status stays -1.
  if (pid >= 0) {
    int status = 0;
    // waitpid is retried while it is interrupted by a signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  }
  close_all();
  ::sigaction(SIGPIPE, &previous, nullptr);
  return result;
}

// Opening and closing a pseudo-terminal pair is the probe; /dev/pts missing is reported separately
// from other openpty errors.
std::optional<std::string> terminal_unavailable() {
  int leader = -1;
  int follower = -1;
  if (::openpty(&leader, &follower, nullptr, nullptr, nullptr) != 0) {
    const int error = errno;
    if (::access("/dev/pts", F_OK) != 0) {
      return std::string("no pseudo-terminals here: /dev/pts does not exist");
    }
    return std::string("no pseudo-terminals here: openpty failed: ") + std::strerror(error);
  }
  ::close(leader);
  ::close(follower);
  return std::nullopt;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Since std::getline splits on '\n', a text ending in a newline yields no empty last line.
std::string last_line(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? std::string() : all.back();
}

}  // namespace reattach_test
