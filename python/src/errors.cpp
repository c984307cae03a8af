// Exception classes and the conversion of library errors into them.
#include "errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>

namespace tav_python {
namespace {

namespace py = pybind11;

// Created once at import and owned by the module for the process's life.
struct Classes {
  PyObject* package_error = nullptr;
  PyObject* driver_error = nullptr;
  PyObject* io = nullptr;
  PyObject* invalid = nullptr;
  PyObject* timeout = nullptr;
  PyObject* package = nullptr;
  PyObject* elf = nullptr;
  PyObject* busy = nullptr;
};
Classes classes;

PyObject* make_class(py::module_& module, const char* name, const char* doc, PyObject* bases) {
  const std::string qualified = std::string("tav.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (cls == nullptr) throw py::error_already_set();
  module.add_object(name, py::reinterpret_borrow<py::object>(cls));
  return cls;
}

const char* package_kind(tav_package::PackageError::Kind kind) {
  using Kind = tav_package::PackageError::Kind;
  switch (kind) {
    case Kind::Capnp: return "capnp";
    case Kind::Io: return "io";
    case Kind::Utf8: return "utf8";
    case Kind::SchemaEnum: return "schema_enum";
    case Kind::Invalid: return "invalid";
  }
  return "invalid";
}

const char* driver_kind(tav_driver::DriverError::Kind kind) {
  using Kind = tav_driver::DriverError::Kind;
  switch (kind) {
    case Kind::Io: return "io";
    case Kind::Invalid: return "invalid";
    case Kind::Timeout: return "timeout";
    case Kind::Package: return "package";
    case Kind::Elf: return "elf";
    case Kind::Busy: return "busy";
  }
  return "invalid";
}

PyObject* driver_class(tav_driver::DriverError::Kind kind) {
  using Kind = tav_driver::DriverError::Kind;
  switch (kind) {
    case Kind::Io: return classes.io;
    case Kind::Invalid: return classes.invalid;
    case Kind::Timeout: return classes.timeout;
    case Kind::Package: return classes.package;
    case Kind::Elf: return classes.elf;
    case Kind::Busy: return classes.busy;
  }
  return classes.driver_error;
}

[[noreturn]] void raise(PyObject* cls, const py::object& exception) {
  PyErr_SetObject(cls, exception.ptr());
  throw py::error_already_set();
}

}  // namespace

void register_errors(py::module_& module) {
  classes.package_error = make_class(
      module, "PackageError",
      "A package that cannot be read or is not valid. str() is the library's display text; "
      "`kind` is one of 'capnp', 'io', 'utf8', 'schema_enum', 'invalid'; `debug` the debug form.",
      PyExc_Exception);
  classes.driver_error = make_class(
      module, "DriverError",
      "A failure of the device or of what was sent to it. str() is the library's display text; "
      "`kind` is one of 'io', 'invalid', 'timeout', 'package', 'elf', 'busy'; `debug` the debug "
      "form.",
      PyExc_Exception);
  // The device's own failures are also the OS's: `except OSError` and
  // `except TimeoutError` catch them as Python code expects.
  py::tuple io_bases = py::make_tuple(py::handle(classes.driver_error), py::handle(PyExc_OSError));
  classes.io = make_class(module, "DeviceIoError",
                          "A system call on the device failed: an OSError whose `errno` says why, "
                          "`filename` names the device and `operation` the call.",
                          io_bases.ptr());
  // OSError's text would be built from errno and filename; this one is the
  // library's text (naming the device), as for every other driver error.
  py::handle(classes.io).attr("__str__") = py::handle(PyExc_BaseException).attr("__str__");
  classes.invalid = make_class(module, "InvalidDeviceData",
                               "Data or device state the driver refuses.", classes.driver_error);
  py::tuple timeout_bases =
      py::make_tuple(py::handle(classes.driver_error), py::handle(PyExc_TimeoutError));
  classes.timeout = make_class(module, "DeviceTimeout",
                               "The card did not answer within the time limit (a TimeoutError).",
                               timeout_bases.ptr());
  py::tuple both = py::make_tuple(py::handle(classes.driver_error), py::handle(classes.package_error));
  classes.package = make_class(module, "DriverPackageError",
                               "A package error met by the driver; `package_error` holds it.",
                               both.ptr());
  classes.elf = make_class(module, "ElfError", "The bootloader ELF file cannot be used.",
                           classes.driver_error);
  // A card another holds is what the kernel calls a busy device: `except
  // OSError` catches it with errno EBUSY, its node as `filename`.
  classes.busy = make_class(module, "DeviceBusyError",
                            "The card is held by another process (or another runtime of this "
                            "one): an OSError with errno EBUSY. `identity` and `node` name the "
                            "card, `pid` and `command` the holder (None when it cannot be told).",
                            io_bases.ptr());
  py::handle(classes.busy).attr("__str__") = py::handle(PyExc_BaseException).attr("__str__");
}

namespace {

py::object package_exception(const tav_package::PackageError& error, const py::object& file) {
  const std::string display = error.display();
  py::object exception = py::reinterpret_borrow<py::object>(classes.package_error)(
      file.is_none() ? py::str(display) : py::str("{}: {}").format(file, display));
  exception.attr("kind") = package_kind(error.kind());
  exception.attr("debug") = error.debug();
  if (!file.is_none()) exception.attr("filename") = file;
  return exception;
}

// The card and its holder, and the OSError fields of a busy device.
void set_busy_fields(py::object& exception, const tav_driver::DriverError& error) {
  const py::object os = py::module_::import("os");
  exception.attr("identity") = error.identity();
  exception.attr("node") = os.attr("fsdecode")(py::bytes(error.node()));
  const auto& holder = error.holder();
  exception.attr("pid") = holder ? py::object(py::int_(holder->pid)) : py::none();
  exception.attr("command") =
      holder && !holder->command.empty() ? py::object(py::str(holder->command)) : py::none();
  exception.attr("errno") = EBUSY;
  exception.attr("strerror") = os.attr("strerror")(EBUSY);
  exception.attr("filename") = exception.attr("node");
}

}  // namespace

py::object package_exception(const tav_package::PackageError& error) {
  return package_exception(error, py::none());
}

void raise_package_error(const tav_package::PackageError& error, std::string_view path) {
  py::object file = py::none();
  if (!path.empty()) {
    file = py::module_::import("os").attr("fsdecode")(py::bytes(std::string(path)));
  }
  raise(classes.package_error, package_exception(error, file));
}

void raise_driver_error(const tav_driver::DriverError& error, std::string_view device) {
  PyObject* cls = driver_class(error.kind());
  const bool io = error.kind() == tav_driver::DriverError::Kind::Io;
  // A failed system call says which device it was made on, as the tools do;
  // the library's text follows unchanged.
  const std::string text = io && !device.empty()
                               ? fmt::format("device {}: {}", device, error.display())
                               : error.display();
  // One argument, so that str() is the text; the OSError fields are set
  // after, as the interpreter's own constructor would from three.
  py::object exception = py::reinterpret_borrow<py::object>(cls)(text);
  exception.attr("kind") = driver_kind(error.kind());
  exception.attr("debug") = error.debug();
  if (io) {
    exception.attr("operation") = std::string(error.operation());
    exception.attr("errno") = error.os_error();
    exception.attr("strerror") = py::module_::import("os").attr("strerror")(error.os_error());
    if (!device.empty()) {
      exception.attr("filename") =
          py::module_::import("os").attr("fsdecode")(py::bytes(std::string(device)));
    }
  }
  if (error.kind() == tav_driver::DriverError::Kind::Package) {
    exception.attr("package_error") = package_exception(error.package());
  }
  if (error.kind() == tav_driver::DriverError::Kind::Busy) set_busy_fields(exception, error);
  raise(cls, exception);
}

}  // namespace tav_python
