// What a call into the library gives the module back, and the one step that
// turns it into the Python result or the matching exception.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors.hpp"
#include "tav_driver/driver_error.hpp"
#include "tav_package/package_error.hpp"

namespace tav_python {

// A call's misuse found where no Python object may be made (under the
// device lock, with the GIL released): the Python exception class to raise
// once the GIL is back, and its text.
struct Refusal {
  PyObject* type = nullptr;
  std::string message;
};

// Why a device call gave no value: the module refused it, or the driver
// failed it.
using CallError = std::variant<Refusal, tav_driver::DriverError>;
template <typename T>
using CallResult = std::expected<T, CallError>;

[[nodiscard]] inline std::unexpected<CallError> refuse(PyObject* type, std::string message) {
  return std::unexpected(CallError(Refusal{.type = type, .message = std::move(message)}));
}

// Raise the exception for `error` (throws pybind11::error_already_set).
// `where` is the device node (driver errors) or the package file (package
// errors) the call was about, "" when none.
[[noreturn]] inline void raise_error(const tav_driver::DriverError& error, std::string_view where) {
  raise_driver_error(error, where);
}
[[noreturn]] inline void raise_error(const tav_package::PackageError& error,
                                     std::string_view where) {
  raise_package_error(error, where);
}
[[noreturn]] inline void raise_error(const Refusal& refusal, std::string_view /*where*/) {
  PyErr_SetString(refusal.type, refusal.message.c_str());
  throw pybind11::error_already_set();
}
[[noreturn]] inline void raise_error(const CallError& error, std::string_view where) {
  std::visit([where](const auto& reason) { raise_error(reason, where); }, error);
  std::unreachable();
}

// With the GIL held: the value of `result`, or raises its error.
template <typename T, typename E>
T value_or_raise(std::expected<T, E>&& result, std::string_view where = {}) {
  if (!result) raise_error(result.error(), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tav_python
