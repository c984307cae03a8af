// ToolError: every error that ends a tavrun run, with a one-line display
// form (after "error: ") and a debug form (in the JSON report).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tav_driver/driver_error.hpp"
#include "tav_package/package_error.hpp"

namespace tavrun {

// A file (or directory) the run needs could not be opened, read or written.
// `role` says what it is for: "package", "configuration image", "input", ...
struct FileError {
  std::string role;
  std::string path;
  int code = 0;  // errno
};

// The package was read but is not a valid package.
struct PackageFileError {
  std::string path;
  tav_package::PackageError error;
};

// No --bootloader and no SDK root to find the default one under.
struct SdkRootMissing {};

// A --call names no host call of the package.
struct UnknownCall {
  std::string name;
  std::vector<std::string> known;
};

// A call's input is not as long as its input slices need.
struct InputSizeError {
  std::string call;
  std::string source;  // the file, or "standard input"
  std::uint64_t expected = 0;
  std::uint64_t given = 0;
};

// A call's input (zeros) is larger than the process can hold.
struct InputTooLarge {
  std::string call;
  std::uint64_t size = 0;
};

// A call name that cannot be part of a file name in --output-dir.
struct OutputNameError {
  std::string call;
};

// An invocation failed on the card or in the session.
struct InvocationError {
  std::string call;
  std::uint64_t invocation = 0;
  tav_driver::DriverError error;
};

class ToolError {
 public:
  using Value =
      std::variant<FileError, PackageFileError, SdkRootMissing, UnknownCall, InputSizeError,
                   InputTooLarge, OutputNameError, tav_driver::DriverError, InvocationError>;

  // Constrained, so that asking whether a ToolError can be made from some
  // other type (std::expected does, for its own error type) has an answer.
  template <typename T>
  requires std::constructible_from<Value, T> ToolError(T value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }

  // "configuration image r340-init.tavcfg: No such file or directory (os error 2)".
  std::string display() const;
  // `File { role: "configuration image", path: "r340-init.tavcfg", source: Os { ... } }`.
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace tavrun
