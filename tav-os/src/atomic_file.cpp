// Writing a file whole: a temporary file beside the target, synced and
// renamed over it; or, for a device or FIFO, straight into it.
#include "tav_os/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "tav_os/file_size_signal.hpp"
#include "tav_os/os_error.hpp"
#include "tav_os/retry.hpp"
#include "tav_os/write_all.hpp"

namespace tav_os {
namespace {

// Appends are gathered up to this size before a write.
constexpr std::size_t BUFFER_SIZE = std::size_t{64} * 1024;
// Room left in a file name for the temporary file's prefix and suffix.
constexpr std::size_t MAX_BASE_IN_TEMPORARY = 200;
// How often a writer waiting for a FIFO's reader looks for a stop.
constexpr auto FIFO_RETRY = std::chrono::milliseconds(20);

// write_all with SIGXFSZ held back: a size limit gives EFBIG, not the end
// of the process.
int write_held(int fd, const char* data, std::size_t size) {
  const FileSizeSignalHeld held;
  return write_all(fd, std::string_view(data, size));
}

std::string random_suffix() {
  std::array<std::uint8_t, 6> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) !=
      static_cast<ssize_t>(bytes.size())) {
    // Uniqueness comes from O_EXCL; the name only has to be hard to guess.
    const auto mix = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                     static_cast<std::uint64_t>(std::clock()) ^
                     reinterpret_cast<std::uintptr_t>(&bytes);
    std::memcpy(bytes.data(), &mix, bytes.size());
  }
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string in_directory(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "/" : dir + "/") + name;
}

// A new file that nothing else can have prepared: O_EXCL refuses a name
// already there, O_NOFOLLOW a link planted at it.
int create_exclusive(const std::string& name) {
  // 0666: the umask gives the file the mode of any file the user creates.
  return retry_eintr([&] {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  });
}

// The replaced file's owner and mode carry over to its replacement; a user
// who may not give a file away keeps it as their own.
void keep_old_attributes(int fd, const OutputTarget& target) {
  if (!target.old_mode) return;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && (now.st_uid != target.old_owner || now.st_gid != target.old_group)) {
    if (::fchown(fd, target.old_owner, target.old_group) != 0) {
      (void)::fchown(fd, static_cast<uid_t>(-1), target.old_group);
    }
  }
  (void)::fchmod(fd, *target.old_mode);
}

// Opens a node for writing. A FIFO without a reader is waited on, with an
// eye on `stop`, rather than blocking in open(2) where no signal reaches.
[[nodiscard]] std::expected<UniqueFd, int> open_direct(const OutputTarget& target,
                                                       const std::stop_token& stop) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (target.append ? O_APPEND : 0);
  if (!target.is_fifo) {
    UniqueFd fd(retry_eintr([&] { return ::open(target.file.c_str(), flags); }));
    if (!fd) return std::unexpected(errno);
    return fd;
  }
  for (;;) {
    UniqueFd fd(retry_eintr([&] { return ::open(target.file.c_str(), flags | O_NONBLOCK); }));
    if (fd) {
      const int status = ::fcntl(fd.get(), F_GETFL);
      if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return std::unexpected(errno);
      }
      return fd;
    }
    if (errno != ENXIO) return std::unexpected(errno);  // ENXIO: no reader yet
    if (stop.stop_requested()) return std::unexpected(ECANCELED);
    std::this_thread::sleep_for(FIFO_RETRY);
  }
}

}  // namespace

std::string FileWriteError::message() const {
  return reason.empty() ? os_error_message(code) : reason;
}

std::string FileWriteError::display() const { return fmt::format("{}: {}", path, message()); }

std::expected<AtomicFile, FileWriteError> AtomicFile::create(std::string path,
                                                             const Options& options) {
  auto target = resolve_output_path(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->kind == OutputTarget::Kind::direct) {
    auto fd = open_direct(*target, options.stop);
    if (!fd) return std::unexpected(FileWriteError{std::move(path), fd.error(), {}});
    std::string file = target->file;
    return AtomicFile(std::move(path), std::move(file), std::move(target->file), std::move(*fd),
                      true);
  }
  const auto [dir, base] = split_path(target->file);
  const auto opened = [&](std::string temporary, int fd) {
    UniqueFd owned(fd);
    keep_old_attributes(owned.get(), *target);
    return AtomicFile(std::move(path), target->file, std::move(temporary), std::move(owned),
                      false);
  };
  if (!options.temporary_suffix.empty()) {
    std::string temporary = in_directory(dir, base + options.temporary_suffix);
    const int fd = create_exclusive(temporary);
    if (fd < 0) {
      const int code = errno;
      return std::unexpected(FileWriteError{
          std::move(path), code,
          code == EEXIST ? fmt::format("{} exists already: another run is writing it, or a run "
                                       "that was killed left it (remove it to go on)",
                                       temporary)
                         : fmt::format("{}: {}", temporary, os_error_message(code))});
    }
    return opened(std::move(temporary), fd);
  }
  const std::string prefix =
      in_directory(dir, fmt::format(".{}.tmp-", std::string_view(base).substr(0, MAX_BASE_IN_TEMPORARY)));
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temporary = prefix + random_suffix();
    const int fd = create_exclusive(temporary);
    if (fd >= 0) return opened(std::move(temporary), fd);
    if (errno != EEXIST) return std::unexpected(FileWriteError{std::move(path), errno, {}});
  }
  return std::unexpected(FileWriteError{std::move(path), EEXIST, {}});
}

AtomicFile::AtomicFile(std::string path, std::string target, std::string temporary, UniqueFd fd,
                       bool direct)
    : path_(std::move(path)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(std::move(fd)),
      direct_(direct) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_),
      error_(other.error_),
      direct_(other.direct_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    size_ = other.size_;
    error_ = other.error_;
    direct_ = other.direct_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  fd_.reset();
  // A node written into directly is never removed: it is not ours.
  if (!temporary_.empty() && !direct_) (void)::unlink(temporary_.c_str());
  temporary_.clear();
  buffer_.clear();
}

std::expected<void, FileWriteError> AtomicFile::fail(int code) {
  if (error_ == 0) error_ = code;
  discard();
  return std::unexpected(FileWriteError{path_, error_, {}});
}

std::expected<void, FileWriteError> AtomicFile::flush() {
  if (error_ != 0) return std::unexpected(FileWriteError{path_, error_, {}});
  if (temporary_.empty()) return fail(EBADF);
  if (buffer_.empty()) return {};
  const int code = write_held(fd_.get(), buffer_.data(), buffer_.size());
  buffer_.clear();
  if (code != 0) return fail(code);
  return {};
}

std::expected<void, FileWriteError> AtomicFile::append(std::string_view text) {
  if (error_ != 0) return std::unexpected(FileWriteError{path_, error_, {}});
  if (temporary_.empty()) return fail(EBADF);  // committed already
  size_ += text.size();
  if (buffer_.size() + text.size() <= BUFFER_SIZE) {
    if (buffer_.capacity() < BUFFER_SIZE) buffer_.reserve(BUFFER_SIZE);
    buffer_.append(text);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (text.size() >= BUFFER_SIZE) {
    if (const int code = write_held(fd_.get(), text.data(), text.size()); code != 0) {
      return fail(code);
    }
    return {};
  }
  buffer_.append(text);
  return {};
}

std::expected<void, FileWriteError> AtomicFile::append(std::span<const std::byte> bytes) {
  return append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, FileWriteError> AtomicFile::commit() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (direct_) {
    // A close that fails has still released the descriptor.
    if (::close(fd_.release()) != 0) return fail(errno);
    temporary_.clear();
    return {};
  }
  if (::fsync(fd_.get()) != 0) return fail(errno);
  if (::close(fd_.release()) != 0) return fail(errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
  temporary_.clear();
  // The rename is the commit; syncing the directory makes it survive a
  // crash sooner, and a file system that cannot sync a directory has
  // nothing to add.
  const UniqueFd dir(::open(split_path(target_).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

std::expected<void, FileWriteError> write_file_atomically(const std::string& path,
                                                          std::span<const std::byte> bytes) {
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, FileWriteError> write_file_atomically(const std::string& path,
                                                          std::string_view text) {
  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto appended = file->append(text); !appended) return appended;
  return file->commit();
}

}  // namespace tav_os
