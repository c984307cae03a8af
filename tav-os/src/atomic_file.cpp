// Writing a file whole: a temporary file beside the target, synced and
// renamed over it.
#include "tav_os/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include "tav_os/file_size_signal.hpp"

namespace tav_os {
namespace {

// Appends are gathered up to this size before a write.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;
// Room left in a file name for the temporary file's prefix and suffix.
constexpr std::size_t MAX_BASE_IN_TEMPORARY = 200;

// write(2) until everything is written; the error number on failure.
int write_all(int fd, const char* data, std::size_t size) {
  const FileSizeSignalHeld held;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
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

}  // namespace

std::string FileWriteError::display() const {
  return fmt::format("{}: {}", path, std::strerror(code));
}

std::expected<AtomicFile, FileWriteError> AtomicFile::create(std::string path) {
  const auto [dir, base] = split_path(path);
  const std::string prefix =
      (dir == "/" ? "/" : dir + "/") + "." + base.substr(0, MAX_BASE_IN_TEMPORARY) + ".tmp-";
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temporary = prefix + random_suffix();
    // 0666: the umask gives the file the mode of any file the user creates.
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd) return AtomicFile(std::move(path), std::move(temporary), std::move(fd));
    if (errno != EEXIST) return std::unexpected(FileWriteError{std::move(path), errno});
  }
  return std::unexpected(FileWriteError{std::move(path), EEXIST});
}

AtomicFile::AtomicFile(std::string path, std::string temporary, UniqueFd fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      size_(other.size_),
      error_(other.error_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    size_ = other.size_;
    error_ = other.error_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  fd_.reset();
  if (!temporary_.empty()) (void)::unlink(temporary_.c_str());
  temporary_.clear();
  buffer_.clear();
}

std::expected<void, FileWriteError> AtomicFile::fail(int code) {
  if (error_ == 0) error_ = code;
  discard();
  return std::unexpected(FileWriteError{path_, error_});
}

std::expected<void, FileWriteError> AtomicFile::flush() {
  if (buffer_.empty()) return {};
  const int code = write_all(fd_.get(), buffer_.data(), buffer_.size());
  buffer_.clear();
  if (code != 0) return fail(code);
  return {};
}

std::expected<void, FileWriteError> AtomicFile::append(std::string_view text) {
  if (error_ != 0) return std::unexpected(FileWriteError{path_, error_});
  if (temporary_.empty()) return fail(EBADF);  // committed already
  size_ += text.size();
  if (buffer_.size() + text.size() <= BUFFER_SIZE) {
    if (buffer_.capacity() < BUFFER_SIZE) buffer_.reserve(BUFFER_SIZE);
    buffer_.append(text);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (text.size() >= BUFFER_SIZE) {
    if (const int code = write_all(fd_.get(), text.data(), text.size()); code != 0) {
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
  if (error_ != 0) return std::unexpected(FileWriteError{path_, error_});
  if (temporary_.empty()) return fail(EBADF);
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(fd_.get()) != 0) return fail(errno);
  if (::close(fd_.release()) != 0) return fail(errno);
  // rename(2) replaces a symbolic link at the path rather than following it.
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(errno);
  temporary_.clear();
  // The rename is the commit; syncing the directory makes it survive a
  // crash sooner, and a file system that cannot sync a directory has
  // nothing to add.
  const UniqueFd dir(::open(split_path(path_).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
