// Running scontrol: posix_spawnp with an argument vector (the job id is
// checked to be digits first, and no shell sees it), standard input from
// /dev/null, standard output and error read through pipes until both end.
#include "slurm_scontrol.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "tav_os/os_error.hpp"
#include "tav_os/unique_fd.hpp"
#include "tav_tools/signal_stop.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by unistd.h

namespace tavctl {
namespace {

// More than any job's details; a program that writes more is not scontrol.
constexpr std::size_t OUTPUT_LIMIT = 1u << 20;

struct Pipe {
  tav_os::UniqueFd read;
  tav_os::UniqueFd write;
};

[[nodiscard]] std::expected<Pipe, std::string> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("pipe: {}", tav_os::os_error_display(errno)));
  }
  return Pipe{tav_os::UniqueFd(ends[0]), tav_os::UniqueFd(ends[1])};
}

// A spawned child, killed and reaped unless waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The wait status, -1 when it could not be had.
  int wait() {
    int status = 0;
    pid_t done = -1;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    return done < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

// The last line of what scontrol wrote on standard error: its reason.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

bool valid_job_id(std::string_view job_id) {
  return !job_id.empty() && job_id.size() <= 18 &&
         std::ranges::all_of(job_id, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::string, std::string> show_job_details(std::string_view job_id,
                                                         int timeout_seconds) {
  if (!valid_job_id(job_id)) {
    return std::unexpected(fmt::format("'{}' is not a job id", job_id));
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  std::string id(job_id);
  std::array<char*, 6> argv = {const_cast<char*>("scontrol"),
                               const_cast<char*>("show"),
                               const_cast<char*>("job"),
                               const_cast<char*>("-d"),
                               id.data(),
                               nullptr};
  // tavctl takes its stop signals on a thread of its own, with them blocked
  // everywhere else: scontrol gets them unblocked and at their defaults, so
  // that Slurm (or the timeout below) can end it as any other program.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, "scontrol", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::unexpected(
        fmt::format("cannot run scontrol: {}", tav_os::os_error_display(spawned)));
  }
  Child child(pid);
  out->write.reset();
  err->write.reset();

  std::string output;
  std::string errors;
  std::array<pollfd, 2> fds = {pollfd{out->read.get(), POLLIN, 0},
                               pollfd{err->read.get(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  std::array<char, 4096> buffer{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (tav_tools::stop_token().stop_requested()) return std::unexpected("stopped");
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(fmt::format("scontrol did not answer within {} s", timeout_seconds));
    }
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
      return std::unexpected(fmt::format("poll: {}", tav_os::os_error_display(errno)));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      std::string& into = i == 0 ? output : errors;
      into.append(buffer.data(), static_cast<std::size_t>(n));
      if (into.size() > OUTPUT_LIMIT) {
        return std::unexpected(fmt::format("scontrol wrote more than {} bytes", OUTPUT_LIMIT));
      }
    }
  }
  const int status = child.wait();
  if (status < 0 || !WIFEXITED(status)) {
    return std::unexpected("scontrol did not exit normally");
  }
  if (WEXITSTATUS(status) != 0) {
    const std::string said = last_line(errors);
    return std::unexpected(fmt::format("scontrol show job -d {} failed (status {}){}{}", job_id,
                                       WEXITSTATUS(status), said.empty() ? "" : ": ", said));
  }
  return output;
}

}  // namespace tavctl
