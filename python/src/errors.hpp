// The module's exceptions: tav.PackageError and tav.DriverError (one
// subclass per kind of driver error), carrying the library's display text.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "tav_driver/driver_error.hpp"
#include "tav_package/package_error.hpp"

namespace tav_python {

void register_errors(pybind11::module_& module);

// Raise the matching Python exception (throws pybind11::error_already_set).
// `path`, when given, is the file the package was read from: `filename`,
// and the start of the text.
[[noreturn]] void raise_package_error(const tav_package::PackageError& error,
                                      std::string_view path = {});
// `device`, when given, is the device node a failed system call was made on:
// DeviceIoError's `filename`, and the start of its text.
[[noreturn]] void raise_driver_error(const tav_driver::DriverError& error,
                                     std::string_view device = {});

// The exception object for a package error, for attaching to another.
pybind11::object package_exception(const tav_package::PackageError& error);

}  // namespace tav_python
