// Files written whole or not at all, under the output-path policy
// (output_path.hpp). A file or a new name gets its bytes in a new file beside
// the target, synced and renamed over it: until the rename the target is
// untouched, and a failure, or an AtomicFile dropped before its commit,
// removes the new file and leaves nothing behind. A device, FIFO or socket is
// written into directly.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "tav_os/file_write_error.hpp"
#include "tav_os/output_path.hpp"
#include "tav_os/unique_fd.hpp"

namespace tav_os {

// A file being written. Appends are buffered; commit() makes the file appear
// at its path in one step. Destroyed uncommitted, it removes what it wrote.
//
// A symbolic link at the path is followed as the kernel follows it, and the
// file it leads to is replaced in its own directory. The new file keeps the
// mode of the file it replaces (and its owner where permitted); a new name
// gets the mode of a file the process creates (0666 less the umask). A size
// limit (RLIMIT_FSIZE) is an error like a full disk: the signal it raises is
// held back for the write and consumed.
class AtomicFile {
 public:
  struct Options {
    // Empty: the temporary is a hidden name of its own beside the target.
    // Otherwise exactly the target's name with this suffix ("out.partial"),
    // so that a run killed on the way leaves it where a user looks. Either
    // way it is created, never adopted: a name already there is an error.
    std::string temporary_suffix;
    // Opening a FIFO waits for its reader until a stop is requested.
    std::stop_token stop;
  };

  [[nodiscard]] static std::expected<AtomicFile, FileWriteError> create(
      std::string path, const Options& options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // After a failure every later call returns the same error.
  [[nodiscard]] std::expected<void, FileWriteError> append(std::span<const std::byte> bytes);
  [[nodiscard]] std::expected<void, FileWriteError> append(std::string_view text);
  // Hands what is buffered to the file now (no sync).
  [[nodiscard]] std::expected<void, FileWriteError> flush();
  // Writes what is buffered; for a replaced file also syncs, renames over
  // the target and syncs its directory. Once it has succeeded, the object
  // holds nothing.
  [[nodiscard]] std::expected<void, FileWriteError> commit();

  // The path as named.
  const std::string& path() const { return path_; }
  // Where the bytes go until the commit: the temporary, or the path itself
  // when written directly.
  const std::string& temporary() const { return temporary_; }
  // Written straight into a device, FIFO or socket.
  bool direct() const { return direct_; }
  // Bytes appended so far.
  std::size_t size() const { return size_; }

 private:
  AtomicFile(std::string path, std::string target, std::string temporary, UniqueFd fd,
             bool direct);
  [[nodiscard]] std::expected<void, FileWriteError> fail(int code);
  void discard();

  std::string path_;
  std::string target_;     // the file the rename replaces
  std::string temporary_;  // empty once committed or discarded
  UniqueFd fd_;
  std::string buffer_;
  std::size_t size_ = 0;
  int error_ = 0;
  bool direct_ = false;
};

// Writes `bytes` to `path` whole, through an AtomicFile.
[[nodiscard]] std::expected<void, FileWriteError> write_file_atomically(
    const std::string& path, std::span<const std::byte> bytes);
[[nodiscard]] std::expected<void, FileWriteError> write_file_atomically(const std::string& path,
                                                                        std::string_view text);

}  // namespace tav_os
