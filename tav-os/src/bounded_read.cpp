// The bounded reader: every input a user names, read whole but never past
// what that input can hold.
#include "tav_os/bounded_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "tav_os/os_error.hpp"
#include "tav_os/retry.hpp"
#include "tav_os/wait_readable.hpp"

namespace tav_os {
namespace {

// How often a wait on a stream looks for a stop.
constexpr std::chrono::milliseconds POLL_INTERVAL{20};
// Streams are read in pieces of this size, so a short one costs little.
constexpr std::size_t STREAM_PIECE = std::size_t{64} * 1024;

std::unexpected<FileReadError> failed(const std::string& path, int code,
                                      std::uint64_t limit = 0) {
  return std::unexpected(FileReadError{path, code, limit});
}

}  // namespace

std::string FileReadError::message() const {
  if (limit != 0) return fmt::format("more than {} bytes", limit);
  if (code == ECANCELED) return "stop requested";
  return os_error_display(code);
}

std::string FileReadError::display() const { return fmt::format("{}: {}", path, message()); }

std::expected<UniqueFd, FileReadError> open_input(const std::string& path,
                                                  const std::stop_token& stop) {
  // O_NONBLOCK: a FIFO opens at once, without waiting in open(2) for a
  // writer where no stop can reach.
  UniqueFd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd) return failed(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(path, errno);
  if (S_ISDIR(st.st_mode)) return failed(path, EISDIR);
  // Until a writer comes, a FIFO reads as empty: wait for one (or for its
  // data), since the kernel reports no hang-up before a writer was there.
  if (S_ISFIFO(st.st_mode)) {
    if (const int code = wait_readable(fd.get(), stop, POLL_INTERVAL); code != 0) return failed(path, code);
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return failed(path, errno);
  }
  return fd;
}

std::expected<std::vector<std::uint8_t>, FileReadError> read_descriptor(
    int fd, const std::string& path, std::uint64_t limit, const std::stop_token& stop) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(path, errno);
  if (S_ISDIR(st.st_mode)) return failed(path, EISDIR);
  const bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > limit) return failed(path, 0, limit);

  // Past this many bytes the input is refused; a limit beyond memory's
  // reach is no limit.
  const std::uint64_t cap = std::min<std::uint64_t>(limit, SIZE_MAX / 2);
  std::vector<std::uint8_t> bytes;
  std::size_t filled = 0;
  for (;;) {
    if (!regular) {
      if (const int code = wait_readable(fd, stop, POLL_INTERVAL); code != 0) return failed(path, code);
    }
    if (filled == bytes.size()) {
      // A regular file is read by its size and one byte more, to see that it
      // did not grow; a stream a piece at a time, to one byte past the limit.
      const std::uint64_t room = cap + 1 - filled;
      const std::uint64_t want = regular && filled == 0
                                     ? static_cast<std::uint64_t>(st.st_size) + 1
                                     : std::min<std::uint64_t>(room, STREAM_PIECE);
      bytes.resize(filled + static_cast<std::size_t>(std::min(want, room)));
    }
    const ssize_t n = retry_eintr([&] { return ::read(fd, bytes.data() + filled, bytes.size() - filled); });
    if (n < 0) return failed(path, errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > cap) return failed(path, 0, limit);
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, FileReadError> read_file(const std::string& path,
                                                                  std::uint64_t limit,
                                                                  const std::stop_token& stop) {
  auto fd = open_input(path, stop);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_descriptor(fd->get(), path, limit, stop);
}

}  // namespace tav_os
