// Reading the files a user names (packages, configuration images,
// bootloaders) through the bounded reader, with the GIL released and Ctrl-C
// honoured while a FIFO waits for its writer.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <stop_token>
#include <utility>

#include "buffers.hpp"
#include "device_call.hpp"
#include "tav_os/bounded_read.hpp"

namespace tav_python {
namespace py = pybind11;

[[noreturn]] void raise_file_error(const std::string& path, int code, std::uint64_t limit) {
  // OSError's own form, "[Errno N] text: 'path'", with the limit said when
  // that was the reason.
  const int errno_value = limit != 0 ? EFBIG : code;
  const std::string text =
      limit != 0 ? fmt::format("more than {} bytes (the most this input can hold)", limit)
                 : std::string(std::strerror(code));
  py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(path));
  PyErr_SetObject(PyExc_OSError, py::make_tuple(errno_value, text, name).ptr());
  throw py::error_already_set();
}

std::vector<std::uint8_t> read_named_file(const std::string& path, std::uint64_t limit) {
  auto read =
      interruptible([&](std::stop_token stop) { return tav_os::read_file(path, limit, stop); });
  if (!read) raise_file_error(read.error().path, read.error().code, read.error().limit);
  return std::move(*read);
}

std::expected<tav_package::Application, tav_package::PackageError> read_package_file(
    const std::string& path) {
  auto opened = interruptible([&](std::stop_token stop) { return tav_os::open_input(path, stop); });
  if (!opened) raise_file_error(opened.error().path, opened.error().code);
  // The reader takes the descriptor over and closes it; it reads exactly
  // the message, so a stream that goes on past it is not read further.
  py::gil_scoped_release release;
  return tav_package::Application::read(opened->release());
}

}  // namespace tav_python
