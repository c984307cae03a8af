// Buffer export and "path or bytes" arguments.
#include "buffers.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tav_python {

namespace py = pybind11;

// Release only a view that acquire actually exported. A default-constructed HeldBuffer, or one
// whose acquire failed, has nothing to release.
HeldBuffer::~HeldBuffer() {
  if (held_) PyBuffer_Release(&view_);
}

bool HeldBuffer::acquire(py::handle object, bool writable) {
  // A writable request adds PyBUF_WRITABLE, so a read-only exporter such as bytes refuses it and
  // acquire returns false.
  const int flags = PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) return false;
  held_ = true;
  return true;
}

bool HeldBuffer::c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

std::string fs_path(py::handle argument, std::string_view what) {
  // PyOS_FSPath accepts str, bytes or any object with __fspath__. When it fails, its error is
  // cleared and replaced by a TypeError that names `what`.
  PyObject* path = PyOS_FSPath(argument.ptr());
  if (path == nullptr) {
    PyErr_Clear();
    throw py::type_error(fmt::format("{} must be a path (str, bytes or os.PathLike), not {}", what,
                                     py::str(py::type::of(argument).attr("__name__"))
                                         .cast<std::string>()));
  }
  py::object fspath = py::reinterpret_steal<py::object>(path);
  // A str is turned into bytes with os.fsencode. A bytes path passes through unchanged.
  if (py::isinstance<py::str>(fspath)) fspath = py::module_::import("os").attr("fsencode")(fspath);
  std::string bytes = fspath.cast<py::bytes>();
  // The kernel would cut the path at an embedded null byte, so such a path is refused with
  // ValueError.
  if (bytes.find('\0') != std::string::npos) {
    throw py::value_error(fmt::format("{}: embedded null byte in the path", what));
  }
  return bytes;
}

bool names_a_file(py::handle argument) {
  // A bytes object has no __fspath__, so it counts as data here even though fs_path accepts it as
  // a path.
  return py::isinstance<py::str>(argument) || PyObject_HasAttrString(argument.ptr(), "__fspath__");
}

PathOrBytes::PathOrBytes(py::handle argument, std::string_view what, std::uint64_t limit) {
  if (names_a_file(argument)) {
    from_file_ = true;
    file_ = read_named_file(fs_path(argument, what), limit);
    return;
  }
  if (!PyObject_CheckBuffer(argument.ptr())) {
    throw py::type_error(fmt::format("{} must be a path or a bytes-like object, not {}", what,
                                     py::str(py::type::of(argument).attr("__name__"))
                                         .cast<std::string>()));
  }
  // A failed acquire leaves the Python error set, and error_already_set raises exactly that error.
  if (!buffer_.acquire(argument, false)) throw py::error_already_set();
  // bytes() presents the view as a single flat span, which is only right for C-contiguous memory.
  if (!buffer_.c_contiguous()) {
    throw py::value_error(fmt::format("{} must be C-contiguous", what));
  }
}

std::span<const std::uint8_t> PathOrBytes::bytes() const {
  // The bytes come from the owned file copy or from the exported buffer, depending on which
  // constructor branch ran.
  return from_file_ ? std::span<const std::uint8_t>(file_) : buffer_.bytes();
}

}  // namespace tav_python
