// Buffer export and "path or bytes" arguments.
#include "buffers.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tav_python {

namespace py = pybind11;

HeldBuffer::~HeldBuffer() {
  if (held_) PyBuffer_Release(&view_);
}

bool HeldBuffer::acquire(py::handle object, bool writable) {
  const int flags = PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) return false;
  held_ = true;
  return true;
}

bool HeldBuffer::c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

PathOrBytes::PathOrBytes(py::handle argument, std::string_view what) {
  if (py::isinstance<py::str>(argument) || PyObject_HasAttrString(argument.ptr(), "__fspath__")) {
    from_file_ = true;
    const std::string path =
        py::str(py::module_::import("os").attr("fsdecode")(argument)).cast<std::string>();
    bool ok = true;
    int error = 0;
    {
      py::gil_scoped_release release;
      std::FILE* file = std::fopen(path.c_str(), "rbe");
      if (file == nullptr) {
        ok = false;
        error = errno;
      } else {
        std::uint8_t chunk[1 << 16];
        for (;;) {
          const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
          file_.insert(file_.end(), chunk, chunk + got);
          if (got < sizeof chunk) break;
        }
        ok = std::ferror(file) == 0;
        error = errno;
        std::fclose(file);
      }
    }
    if (!ok) {
      errno = error;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
    return;
  }
  if (!PyObject_CheckBuffer(argument.ptr())) {
    throw py::type_error(fmt::format("{} must be a path or a bytes-like object, not {}", what,
                                     py::str(py::type::of(argument).attr("__name__"))
                                         .cast<std::string>()));
  }
  if (!buffer_.acquire(argument, false)) throw py::error_already_set();
  if (!buffer_.c_contiguous()) {
    throw py::value_error(fmt::format("{} must be C-contiguous", what));
  }
}

std::span<const std::uint8_t> PathOrBytes::bytes() const {
  return from_file_ ? std::span<const std::uint8_t>(file_) : buffer_.bytes();
}

}  // namespace tav_python
