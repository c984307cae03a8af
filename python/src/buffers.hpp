// Reading Python arguments as bytes without copying them: the buffer
// protocol for data, and "path or bytes" arguments for files.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tav_package/application.hpp"

namespace tav_python {

// A Py_buffer held for the lifetime of the object, so its memory stays put
// (a bytearray cannot be resized while it is exported) while the GIL is
// released.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  ~HeldBuffer();
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;

  // Exports `object` with strides, so that non-contiguous arrays are seen as
  // such rather than refused by the exporter; false with the Python error
  // set when it has no buffer.
  bool acquire(pybind11::handle object, bool writable);
  bool c_contiguous() const;
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), size()};
  }
  std::span<std::uint8_t> writable_bytes() {
    return {static_cast<std::uint8_t*>(view_.buf), size()};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A path argument (str, bytes or os.PathLike) as the bytes the kernel takes:
// a str is encoded as os.fsencode does. TypeError naming `what` otherwise.
std::string fs_path(pybind11::handle argument, std::string_view what);

// Whether `argument` names a file (a str or an os.PathLike) rather than
// holding the bytes themselves.
bool names_a_file(pybind11::handle argument);

// A file the user named, read whole through the bounded reader with the GIL
// released: a regular file by its size, a stream up to `limit` bytes, a
// directory refused at once; a FIFO's open waits for a writer only until
// Ctrl-C (on the main thread). Raises OSError with `errno` and `filename`
// (EFBIG past the limit), or KeyboardInterrupt.
std::vector<std::uint8_t> read_named_file(const std::string& path, std::uint64_t limit);

// A package file the user named, opened as read_named_file opens and read
// by the package reader from the descriptor. Raises as read_named_file for
// the opening; the reader's own errors are returned.
[[nodiscard]] std::expected<tav_package::Application, tav_package::PackageError> read_package_file(
    const std::string& path);

// Raises the OSError of a file that could not be read: `errno`, the text,
// `filename`; EFBIG saying `limit` when the input went past it.
[[noreturn]] void raise_file_error(const std::string& path, int code, std::uint64_t limit = 0);

// The bytes of a "path or bytes" argument: a str or os.PathLike names a
// file that is read whole as read_named_file does, anything with the buffer
// protocol is used in place (C-contiguous). `what` names the argument in
// errors; `limit` is the most a stream may hold.
class PathOrBytes {
 public:
  PathOrBytes(pybind11::handle argument, std::string_view what, std::uint64_t limit);
  std::span<const std::uint8_t> bytes() const;

 private:
  HeldBuffer buffer_;
  std::vector<std::uint8_t> file_;
  bool from_file_ = false;
};

}  // namespace tav_python
