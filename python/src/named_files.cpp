// Reading the files a user names (packages, configuration images,
// bootloaders) through the bounded reader, with the GIL released and Ctrl-C
// honoured while a FIFO waits for its writer.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <stop_token>
#include <utility>

#include "buffers.hpp"
#include "device_call.hpp"
#include "tav_os/unique_fd.hpp"

namespace tav_python {
namespace {

namespace py = pybind11;

// INTERIM until tav_os's bounded reader lands: the same contract.
struct FileReadError {
  std::string path;
  int code = 0;
  std::uint64_t limit = 0;
};

std::expected<std::vector<std::uint8_t>, FileReadError> read_file(const std::string& path,
                                                                  std::uint64_t limit,
                                                                  std::stop_token) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadError{path, errno});
  struct stat st {};
  ::fstat(fd, &st);
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadError{path, EISDIR});
  }
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(FileReadError{path, code});
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
    if (out.size() > limit) {
      ::close(fd);
      return std::unexpected(FileReadError{path, EFBIG, limit});
    }
  }
  ::close(fd);
  return out;
}

// INTERIM: tav_os::open_input's contract.
std::expected<tav_os::UniqueFd, FileReadError> open_input(const std::string& path,
                                                          std::stop_token) {
  tav_os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(FileReadError{path, errno});
  struct stat st {};
  ::fstat(fd.get(), &st);
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileReadError{path, EISDIR});
  return fd;
}

// Runs `work` with the GIL released and a Ctrl-C on the main thread turned
// into a stop of the token it is given; raises KeyboardInterrupt afterwards
// when one came.
template <typename Work>
auto interruptible(Work&& work) {
  std::stop_source stop;
  auto result = [&] {
    StopOnInterrupt interrupt(&stop, HandlerCheck::before);
    py::gil_scoped_release release;
    return std::forward<Work>(work)(stop.get_token());
  }();
  raise_pending_signals();
  return result;
}

}  // namespace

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
  auto read = interruptible([&](std::stop_token stop) { return read_file(path, limit, stop); });
  if (!read) raise_file_error(read.error().path, read.error().code, read.error().limit);
  return std::move(*read);
}

std::expected<tav_package::Application, tav_package::PackageError> read_package_file(
    const std::string& path) {
  auto opened = interruptible([&](std::stop_token stop) { return open_input(path, stop); });
  if (!opened) raise_file_error(opened.error().path, opened.error().code);
  // The reader takes the descriptor over and closes it; it reads exactly
  // the message, so a stream that goes on past it is not read further.
  py::gil_scoped_release release;
  return tav_package::Application::read(opened->release());
}

}  // namespace tav_python
