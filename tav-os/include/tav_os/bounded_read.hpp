// Reading a file a user names: a directory is refused at once, a regular file
// is read by its size, and anything else (a FIFO, a device, a pipe) only up to
// the most the input can legitimately hold, so an input that never ends is
// refused instead of filling memory. Opening or waiting on a FIFO honours a
// stop request.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "tav_os/unique_fd.hpp"

namespace tav_os {

struct [[nodiscard]] FileReadError {
  std::string path;
  int code = 0;  // errno; ECANCELED when a stop was requested
  // Nonzero: the input holds more than this many bytes.
  std::uint64_t limit = 0;

  // Without the path: "Is a directory (os error 21)", "more than 4096 bytes".
  std::string message() const;
  // "PATH: " and the message.
  std::string display() const;
};

// Opens `path` for reading (close-on-exec, blocking once open). A directory
// is refused with EISDIR. A FIFO is opened without waiting for a writer and
// then waited on until a writer has written or gone, or `stop` is requested
// (ECANCELED).
[[nodiscard]] std::expected<UniqueFd, FileReadError> open_input(const std::string& path,
                                                                const std::stop_token& stop = {});

// Everything `fd` holds, at most `limit` bytes: a regular file larger than
// that is refused before a byte is read; a stream is read up to `limit` + 1
// bytes and then refused. `path` names the input in errors.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FileReadError> read_descriptor(
    int fd, const std::string& path, std::uint64_t limit, const std::stop_token& stop = {});

// open_input, then read_descriptor.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FileReadError> read_file(
    const std::string& path, std::uint64_t limit, const std::stop_token& stop = {});

}  // namespace tav_os
