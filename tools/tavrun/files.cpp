// File access of tavrun. Every file is outside input: sizes are taken from
// what is actually there, and nothing is allocated for bytes that are not.
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "options.hpp"
#include "tav_os/atomic_file.hpp"

namespace tavrun {
namespace {

constexpr std::size_t CHUNK = 65536;

// Closes a descriptor this process opened; never standard input.
class Descriptor {
 public:
  explicit Descriptor(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// read(2) that retries on EINTR; -1 with errno set on failure.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ToolError> read_whole_file(std::string_view role,
                                                                    const std::string& path) {
  const auto failed = [&](int code) {
    return std::unexpected(ToolError(FileError{std::string(role), path, code}));
  };
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, CHUNK> chunk;
  for (;;) {
    const ssize_t n = read_some(fd.get(), chunk.data(), chunk.size());
    if (n < 0) return failed(errno);
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, ToolError> read_call_input(const std::string& call,
                                                                    const std::string& path,
                                                                    std::uint64_t expected) {
  const bool from_stdin = path == STANDARD_INPUT;
  const std::string source = from_stdin ? "standard input" : path;
  const auto failed = [&](int code) {
    return std::unexpected(ToolError(FileError{"input", source, code}));
  };
  const Descriptor fd(from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                      !from_stdin);
  if (fd.get() < 0) return failed(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) != expected) {
    return std::unexpected(ToolError(
        InputSizeError{call, source, expected, static_cast<std::uint64_t>(info.st_size)}));
  }

  std::vector<std::uint8_t> bytes;
  std::uint64_t given = 0;
  std::array<std::uint8_t, CHUNK> chunk;
  for (;;) {
    const ssize_t n = read_some(fd.get(), chunk.data(), chunk.size());
    if (n < 0) return failed(errno);
    if (n == 0) break;
    const std::uint64_t kept = std::min<std::uint64_t>(static_cast<std::uint64_t>(n),
                                                       expected - std::min(expected, given));
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kept));
    given += static_cast<std::uint64_t>(n);
  }
  if (given != expected) {
    return std::unexpected(ToolError(InputSizeError{call, source, expected, given}));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, ToolError> zero_input(const std::string& call,
                                                               std::uint64_t expected) {
  try {
    return std::vector<std::uint8_t>(expected, 0);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(ToolError(InputTooLarge{call, expected}));
}

std::expected<void, ToolError> check_output_dir(const std::string& dir) {
  const auto failed = [&](int code) {
    return std::unexpected(ToolError(FileError{"output directory", dir, code}));
  };
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return failed(errno);
  if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return failed(errno);
  return {};
}

bool usable_in_file_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<std::string, ToolError> write_output_file(const std::string& dir,
                                                        const std::string& file_name,
                                                        std::span<const std::uint8_t> bytes) {
  const std::string path = dir + "/" + file_name;
  if (auto written = tav_os::write_file_atomically(path, std::as_bytes(bytes)); !written) {
    return std::unexpected(ToolError(FileError{"output file", path, written.error().code}));
  }
  return path;
}

}  // namespace tavrun
