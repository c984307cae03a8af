// Writing files whole: each way of writing against each way a write fails.
// Every case runs in a child process of its own, since the failures change
// process state (a file-size limit, a private mount of a tiny file system,
// signal handlers); the child reports what it found wrong.
#include "tav_os/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tav_os::AtomicFile;
using tav_os::FileWriteError;

const std::string OLD = "the old contents\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string payload(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

volatile sig_atomic_t signals_seen = 0;
void count_signal(int) { signals_seen = signals_seen + 1; }

// Ways of writing: whole bytes, or streamed in small appends by a writer
// that gives up (drops the file uncommitted) once a signal asks it to stop,
// as a tool unwinding after Ctrl-C does.
struct Writer {
  const char* name;
  std::function<std::expected<void, FileWriteError>(const std::string&, const std::string&)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {"whole",
       [](const std::string& path, const std::string& bytes) {
         return tav_os::write_file_atomically(path, bytes);
       }},
      {"streamed",
       [](const std::string& path,
          const std::string& bytes) -> std::expected<void, FileWriteError> {
         auto file = AtomicFile::create(path);
         if (!file) return std::unexpected(file.error());
         constexpr std::size_t PIECE = 1000;
         for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
           if (signals_seen > 0) return std::unexpected(FileWriteError{path, EINTR});
           auto appended = file->append(std::string_view(bytes).substr(at, PIECE));
           if (!appended) return appended;
         }
         return file->commit();
       }},
  };
  return table;
}

// A way to fail. `prepare` runs in the child before the write and returns
// the target (or why the case cannot run here); `expected_error` is the
// error number the write must give, 0 when it must succeed.
struct Failure {
  const char* name;
  std::function<std::optional<std::string>(const fs::path& dir, fs::path& target)> prepare;
  int expected_error;
  std::size_t size;
  // For a write that may either complete or be abandoned.
  bool either = false;
};

void put_old(const fs::path& target) { std::ofstream(target, std::ios::binary) << OLD; }

bool set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

const std::vector<Failure>& failures() {
  static const std::vector<Failure> table = {
      {"file size limit",
       [](const fs::path& dir, fs::path& target) -> std::optional<std::string> {
         target = dir / "out.bin";
         put_old(target);
         const rlimit limit{64 * 1024, RLIM_INFINITY};
         if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
         return std::nullopt;
       },
       EFBIG, 1 << 20},
      {"full file system",
       [](const fs::path& dir, fs::path& target) -> std::optional<std::string> {
         // A private mount namespace: the small file system disappears with
         // the child.
         const fs::path mount = dir / "small";
         fs::create_directory(mount);
         if (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=256k") != 0) {
           return std::string("cannot mount a small file system here: ") + std::strerror(errno);
         }
         target = mount / "out.bin";
         put_old(target);
         std::ofstream(mount / "filler", std::ios::binary) << payload(200 * 1024);
         return std::nullopt;
       },
       ENOSPC, 1 << 20},
      {"unwritable directory",
       [](const fs::path& dir, fs::path& target) -> std::optional<std::string> {
         const fs::path locked = dir / "locked";
         fs::create_directory(locked);
         target = locked / "out.bin";
         put_old(target);
         // Permission bits do not hold root back; the immutable flag does.
         if (::geteuid() == 0) {
           if (!set_immutable(locked, true)) return "cannot make a directory immutable here";
         } else {
           fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
         }
         return std::nullopt;
       },
       ::geteuid() == 0 ? EPERM : EACCES, 4096},
      {"symbolic link to a regular file",
       [](const fs::path& dir, fs::path& target) -> std::optional<std::string> {
         const fs::path victim = dir / "victim";
         put_old(victim);
         target = dir / "out.bin";
         fs::create_symlink(victim, target);
         return std::nullopt;
       },
       0, 4096},
      {"signals during the write",
       [](const fs::path& dir, fs::path& target) -> std::optional<std::string> {
         target = dir / "out.bin";
         put_old(target);
         struct sigaction action {};
         action.sa_handler = count_signal;  // no SA_RESTART: calls see EINTR
         ::sigaction(SIGALRM, &action, nullptr);
         const itimerval every{{0, 200}, {0, 200}};
         ::setitimer(ITIMER_REAL, &every, nullptr);
         return std::nullopt;
       },
       0, 32 << 20, true},
  };
  return table;
}

// What is wrong after `writer` met `failure`, empty when nothing is.
std::string run_case(const fs::path& dir, const Writer& writer, const Failure& failure) {
  fs::path target;
  if (const auto skip = failure.prepare(dir, target)) return "skip: " + *skip;
  const std::string bytes = payload(failure.size);
  const auto result = writer.write(target.string(), bytes);
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);

  std::string problems;
  const auto problem = [&](const std::string& text) { problems += text + "\n"; };
  const fs::path parent = target.parent_path();
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
      problem("temporary file left: " + entry.path().string());
    }
  }
  const bool completed = result.has_value();
  if (failure.either) {
    const std::string now = slurp(target);
    if (completed ? now != bytes : now != OLD) problem("target neither whole old nor whole new");
    return problems;
  }
  if (failure.expected_error == 0) {
    if (!completed) return problems + "write failed: " + result.error().display() + "\n";
    // A link is followed as the kernel follows it: the file it leads to is
    // replaced whole, and the link stays.
    if (fs::exists(dir / "victim") && !fs::is_symlink(target)) problem("the link was replaced");
    if (slurp(target) != bytes) problem("target does not hold the new bytes");
    return problems;
  }
  if (completed) return problems + "write succeeded\n";
  if (result.error().code != failure.expected_error) {
    problem("error " + std::string(std::strerror(result.error().code)));
  }
  const std::string display = result.error().display();
  if (display.find(target.string()) == std::string::npos ||
      display.find(std::strerror(failure.expected_error)) == std::string::npos) {
    problem("error does not name the path and the reason: " + display);
  }
  if (slurp(target) != OLD) problem("old target changed");
  return problems;
}

// Runs one case in a child; its report comes back through a pipe.
std::string in_child(const fs::path& dir, const Writer& writer, const Failure& failure) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    const std::string report = run_case(dir, writer, failure);
    (void)!::write(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char chunk[512];
  for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) report += "child ended by signal " + std::to_string(WTERMSIG(status));
  return report;
}

TEST(AtomicFile, EveryWriterLeavesTheOldFileOrTheWholeNewOneAndNothingElse) {
  for (const Failure& failure : failures()) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(writer.name) + " x " + failure.name);
      const fs::path dir = fs::temp_directory_path() /
                           ("atomic_file_" + std::to_string(::getpid()) + "_" + writer.name);
      fs::remove_all(dir);
      fs::create_directories(dir);
      const std::string report = in_child(dir, writer, failure);
      set_immutable(dir / "locked", false);
      std::error_code ignored;
      fs::permissions(dir / "locked", fs::perms::owner_all, ignored);
      fs::remove_all(dir, ignored);
      if (report.starts_with("skip: ")) {
        std::cout << "skipped " << failure.name << ": " << report.substr(6) << "\n";
        continue;
      }
      EXPECT_EQ(report, "");
    }
  }
}

TEST(AtomicFile, DroppedUncommittedRemovesItsFileAndCommitReplacesAtOnce) {
  const fs::path dir = fs::temp_directory_path() / ("atomic_drop_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "out.txt";
  put_old(target);
  {
    auto file = AtomicFile::create(target.string());
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->append(payload(200 * 1024)).has_value());  // past the buffer
    EXPECT_EQ(slurp(target), OLD);
  }
  EXPECT_EQ(slurp(target), OLD);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto file = AtomicFile::create(target.string());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->append("new").has_value());
  ASSERT_TRUE(file->append(payload(70 * 1024)).has_value());
  EXPECT_EQ(slurp(target), OLD);
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(slurp(target), "new" + payload(70 * 1024));
  EXPECT_EQ(file->size(), 3 + 70 * 1024u);
  // The mode of the replaced file (here one the user created), not the
  // private mode of a temporary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), 0666 & ~mask);
  EXPECT_FALSE(file->append("more").has_value()) << "a committed file takes nothing more";
  fs::remove_all(dir);
}

TEST(AtomicFile, TargetThatIsADirectoryIsRefusedAndKept) {
  const fs::path dir = fs::temp_directory_path() / ("atomic_dir_" + std::to_string(::getpid()));
  fs::create_directories(dir / "out" / "inside");
  const auto written = tav_os::write_file_atomically((dir / "out").string(), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().path, (dir / "out").string());
  EXPECT_TRUE(fs::is_directory(dir / "out" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
