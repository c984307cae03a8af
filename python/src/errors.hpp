// The module's exceptions: tav.PackageError and tav.DriverError (one
// subclass per kind of driver error), carrying the library's display text.
#pragma once

#include <pybind11/pybind11.h>

#include "tav_driver/driver_error.hpp"
#include "tav_package/package_error.hpp"

namespace tav_python {

void register_errors(pybind11::module_& module);

// Raise the matching Python exception (throws pybind11::error_already_set).
[[noreturn]] void raise_package_error(const tav_package::PackageError& error);
[[noreturn]] void raise_driver_error(const tav_driver::DriverError& error);

// The exception object for a package error, for attaching to another.
pybind11::object package_exception(const tav_package::PackageError& error);

}  // namespace tav_python
