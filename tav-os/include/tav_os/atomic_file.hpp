// Files written whole or not at all: the bytes go to a new file beside the
// target, are synced, and the new file is renamed over the target. Until the
// rename the target is untouched; a failure, or an AtomicFile dropped before
// its commit, removes the new file and leaves nothing behind.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tav_os/unique_fd.hpp"

namespace tav_os {

// A write that failed: the target's path and the system's error number.
struct FileWriteError {
  std::string path;
  int code = 0;

  // "PATH: REASON", e.g. "out/trace.json: No space left on device".
  std::string display() const;
};

// A file being written. Appends are buffered; commit() makes the file appear
// at its path in one step. Destroyed uncommitted, it removes what it wrote.
//
// A symbolic link at the path is replaced by the new file, never written
// through. The new file gets the mode of a file the process creates
// (0666 less the umask). A size limit (RLIMIT_FSIZE) is an error like a full
// disk: the signal it raises is held back for the write and consumed.
class AtomicFile {
 public:
  // Creates the temporary file in the directory of `path`.
  static std::expected<AtomicFile, FileWriteError> create(std::string path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // After a failure every later call returns the same error.
  std::expected<void, FileWriteError> append(std::span<const std::byte> bytes);
  std::expected<void, FileWriteError> append(std::string_view text);
  // Writes what is buffered, syncs, renames over the path and syncs its
  // directory. Once it has succeeded, the object holds nothing.
  std::expected<void, FileWriteError> commit();

  const std::string& path() const { return path_; }
  // Bytes appended so far.
  std::size_t size() const { return size_; }

 private:
  AtomicFile(std::string path, std::string temporary, UniqueFd fd);
  std::expected<void, FileWriteError> flush();
  std::expected<void, FileWriteError> fail(int code);
  void discard();

  std::string path_;
  std::string temporary_;  // empty once committed or discarded
  UniqueFd fd_;
  std::string buffer_;
  std::size_t size_ = 0;
  int error_ = 0;
};

// Writes `bytes` to `path` whole, through an AtomicFile.
std::expected<void, FileWriteError> write_file_atomically(const std::string& path,
                                                          std::span<const std::byte> bytes);
std::expected<void, FileWriteError> write_file_atomically(const std::string& path,
                                                          std::string_view text);

}  // namespace tav_os
