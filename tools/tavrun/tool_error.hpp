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
#include "tav_tools/busy_status.hpp"

namespace tavrun {

// The exit status of a usage error: a bad option, value or setting.
inline constexpr int USAGE_STATUS = 2;
// The exit status of a run refused a card that another process holds.
using tav_tools::BUSY_STATUS;

// A file (or directory) the run needs could not be opened, read or written.
// `role` says what it is for: "package", "configuration image", "input", ...
struct FileError {
  std::string role;
  std::string path;
  int code = 0;  // errno
  // Nonzero: the file holds more than this many bytes, the most its role allows.
  std::uint64_t limit = 0;
};

// The package was read but is not a valid package. `framing` says first
// what the file is when it is no package or one cut short ("not a TAV
// package", "truncated: N of M bytes"); empty when the framing is sound.
struct PackageFileError {
  std::string path;
  std::string framing;
  tav_package::PackageError error;
};

// A valid package whose tile count the loader refuses: known from the
// package alone, so said before the card is opened.
struct PackageNotLoadable {
  std::string path;
  std::size_t tiles = 0;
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
  // A stream is read no further than one byte past `expected`: `given` is
  // then only what was read, and the stream held more.
  bool more = false;
};

// A call's input (zeros) is larger than the process can hold.
struct InputTooLarge {
  std::string call;
  std::uint64_t size = 0;
};

// A call name that cannot name a file in --output-dir; `reason` says why.
struct OutputNameError {
  std::string call;
  std::string reason;
};

// The bootloader file is not a bootloader image the loader accepts.
struct BootloaderError {
  std::string path;
  tav_driver::DriverError error;
};

// Opening the card (the device node, its bring-up, the configuration
// image's replay) failed.
struct DeviceError {
  std::string device;
  std::string configuration;
  tav_driver::DriverError error;
};

// Loading the package onto the opened card failed.
struct LoadError {
  std::string package;
  std::string device;
  tav_driver::DriverError error;
};

// Setting up or starting the host exchange session failed. `step` is
// "session set-up" or "session start".
struct SessionError {
  std::string step;
  std::string device;
  tav_driver::DriverError error;
};

// An invocation failed on the card or in the session.
struct InvocationError {
  std::string call;
  std::uint64_t invocation = 0;
  std::string device;
  tav_driver::DriverError error;
};

class [[nodiscard]] ToolError {
 public:
  using Value =
      std::variant<FileError, PackageFileError, PackageNotLoadable, SdkRootMissing, UnknownCall,
                   InputSizeError, InputTooLarge, OutputNameError, BootloaderError, DeviceError,
                   LoadError, SessionError, tav_driver::DriverError, InvocationError>;

  // Constrained, so that asking whether a ToolError can be made from some
  // other type (std::expected does, for its own error type) has an answer.
  template <typename T>
  requires std::constructible_from<Value, T> ToolError(T value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }

  // "configuration image r340-init.tavcfg: No such file or directory (os error 2)";
  // a failure on the card names the step and the device, and says its cause
  // once: "session start on /dev/tav0: device timeout: HSP register 0x3030: ...".
  std::string display() const;
  // `File { role: "configuration image", path: "r340-init.tavcfg", source: Os { ... } }`.
  std::string debug() const;
  // The exit status it ends a run with: NOT_LOADABLE_STATUS for a package
  // the loader refuses (as `tavpkg check` says), USAGE_STATUS for a --call
  // the package does not have, BUSY_STATUS for a card another process
  // holds, 1 for everything else.
  int exit_status() const;
  // Whether it says the card is held by another process.
  bool busy() const;
  // The driver error it carries, when it has one (to tell a requested stop).
  const tav_driver::DriverError* driver_error() const;

 private:
  Value value_;
};

}  // namespace tavrun
