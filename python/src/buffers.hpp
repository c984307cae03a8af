// Reading Python arguments as bytes without copying them: the buffer
// protocol for data, and "path or bytes" arguments for files.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

// The bytes of a "path or bytes" argument: a str or os.PathLike names a
// file that is read whole (OSError when it cannot be), anything with the
// buffer protocol is used in place (C-contiguous). `what` names the argument
// in errors.
class PathOrBytes {
 public:
  PathOrBytes(pybind11::handle argument, std::string_view what);
  std::span<const std::uint8_t> bytes() const;

 private:
  HeldBuffer buffer_;
  std::vector<std::uint8_t> file_;
  bool from_file_ = false;
};

}  // namespace tav_python
