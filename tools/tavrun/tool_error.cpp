// Display and debug forms of tavrun's errors.
#include "tool_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <concepts>
#include <type_traits>

#include "tav_os/os_error.hpp"
#include "tav_tools/loader_limits.hpp"

namespace tavrun {
namespace {

using tav_os::debug_quoted;

// Whether `error` says there is no device node at the path: the usual first
// run on a machine without the card's kernel driver.
bool no_device_node(const tav_driver::DriverError& error) {
  // All three must hold: an Io kind, the operation text exactly "open TAV device" and ENOENT; any
  // other open failure, e.g. one with EACCES, takes DeviceError's general path.
  return error.kind() == tav_driver::DriverError::Kind::Io &&
         error.operation() == "open TAV device" && error.os_error() == ENOENT;
}

// An error of a step on the card, carrying the driver's error.
template <typename T>
concept CarriesDriverError = requires(const T& e) {
  // Met by any type with a member `error` whose type, without const and reference, is DriverError:
  // BootloaderError, DeviceError, LoadError, SessionError and InvocationError. driver_error
  // reaches that member through it without naming those types.
  requires std::same_as<std::remove_cvref_t<decltype(e.error)>, tav_driver::DriverError>;
};

// The error's display text, its cause said once: a wait that wraps the
// timeout it saw reads "device timeout: bootloader batch 0: device timeout:
// HSP register ..."; the outer kind adds nothing the inner one does not say.
std::string cause_once(const tav_driver::DriverError& error) {
  std::string display = error.display();
  const auto kind = error.kind();
  // Only Timeout and Invalid kinds are shortened; any other kind keeps its display whole.
  if (kind != tav_driver::DriverError::Kind::Timeout &&
      kind != tav_driver::DriverError::Kind::Invalid) {
    return display;
  }
  const std::string& message = error.message();
  if (!display.ends_with(message)) return display;
  // E.g. display "device timeout: batch 0: device timeout: HSP ..." and message "batch 0: device
  // timeout: HSP ...": the prefix "device timeout: " occurs in the message, so the message alone
  // is returned.
  const std::string kind_prefix = display.substr(0, display.size() - message.size());
  if (kind_prefix.empty() || message.find(kind_prefix) == std::string::npos) return display;
  return message;
}

// One overload per alternative of ToolError::Value; std::visit needs each alternative handled, so
// an alternative added to the variant without an overload here does not compile.
struct Display {
  std::string operator()(const FileError& e) const {
    // A nonzero limit means the file was too large, not that a system call failed, so its code is
    // left out.
    if (e.limit != 0) {
      return fmt::format("{} {}: more than {} bytes, the most a {} can hold", e.role, e.path,
                         e.limit, e.role);
    }
    return fmt::format("{} {}: {}", e.role, e.path, tav_os::os_error_display(e.code));
  }
  std::string operator()(const PackageFileError& e) const {
    // An empty framing means the file is framed soundly, so only the package error is told.
    if (e.framing.empty()) return fmt::format("package {}: {}", e.path, e.error.display());
    return fmt::format("package {}: {}: {}", e.path, e.framing, e.error.display());
  }
  std::string operator()(const PackageNotLoadable& e) const {
    return fmt::format(
        "package {}: valid, but the loader refuses it: {}; this package has {} tiles", e.path,
        tav_tools::loader_tile_rule(), e.tiles);
  }
  std::string operator()(const SdkRootMissing&) const {
    return fmt::format("{} is not set, so there is no default bootloader; give --bootloader FILE",
                       "TREMAL_SDK_ENABLED");
  }
  std::string operator()(const UnknownCall& e) const {
    std::string known;
    for (const std::string& name : e.known) {
      // Names are joined by ", ", each in its debug_quoted form; with no names the text reads
      // "none".
      known += known.empty() ? "" : ", ";
      known += debug_quoted(name);
    }
    return fmt::format("the package has no host call {} (its calls: {})", debug_quoted(e.name),
                       known.empty() ? "none" : known);
  }
  std::string operator()(const InputSizeError& e) const {
    // With more set, given is only what was read, so the text says the source holds more instead
    // of giving a count below its size.
    if (e.more) {
      return fmt::format("call {} expects {} bytes of input, but {} holds more",
                         debug_quoted(e.call), e.expected, e.source);
    }
    return fmt::format("call {} expects {} bytes of input, but {} holds {}", debug_quoted(e.call),
                       e.expected, e.source, e.given);
  }
  std::string operator()(const InputTooLarge& e) const {
    return fmt::format("call {} expects {} bytes of input, more than this process can hold",
                       debug_quoted(e.call), e.size);
  }
  std::string operator()(const OutputNameError& e) const {
    return fmt::format("call {} cannot name an output file: {}", debug_quoted(e.call), e.reason);
  }
  std::string operator()(const BootloaderError& e) const {
    return fmt::format("bootloader {}: {}", e.path, e.error.display());
  }
  std::string operator()(const DeviceError& e) const {
    // It names the card, its node and the holder: all there is to say.
    if (e.error.kind() == tav_driver::DriverError::Kind::Busy) return e.error.display();
    if (no_device_node(e.error)) {
      return fmt::format(
          "card set-up on {}: {}; is the card's kernel driver loaded? Without a card, "
          "TAV_EMULATOR=1 runs on the emulated one",
          e.device, e.error.display());
    }
    // A failed system call is the device's; anything else may come from
    // the configuration image's replay as much as from the card.
    if (e.error.kind() == tav_driver::DriverError::Kind::Io) {
      // A failed system call leaves the configuration image out of the text.
      return fmt::format("card set-up on {}: {}", e.device, cause_once(e.error));
    }
    return fmt::format("card set-up on {} with configuration image {}: {}", e.device,
                       e.configuration, cause_once(e.error));
  }
  std::string operator()(const LoadError& e) const {
    return fmt::format("load of package {} on {}: {}", e.package, e.device, cause_once(e.error));
  }
  std::string operator()(const SessionError& e) const {
    return fmt::format("{} on {}: {}", e.step, e.device, cause_once(e.error));
  }
  std::string operator()(const tav_driver::DriverError& e) const { return cause_once(e); }
  std::string operator()(const InvocationError& e) const {
    return fmt::format("call {} invocation {} on {}: {}", debug_quoted(e.call), e.invocation,
                       e.device, cause_once(e.error));
  }
};

// Debug mirrors Display, names every field and nests each carried error's own debug form; "{{" and
// "}}" are fmt's literal braces.
struct Debug {
  std::string operator()(const FileError& e) const {
    if (e.limit != 0) {
      return fmt::format("File {{ role: {}, path: {}, limit: {} }}", debug_quoted(e.role),
                         debug_quoted(e.path), e.limit);
    }
    return fmt::format("File {{ role: {}, path: {}, source: {} }}", debug_quoted(e.role),
                       debug_quoted(e.path), tav_os::os_error_debug(e.code));
  }
  std::string operator()(const PackageFileError& e) const {
    if (e.framing.empty()) {
      return fmt::format("Package {{ path: {}, source: {} }}", debug_quoted(e.path),
                         e.error.debug());
    }
    return fmt::format("Package {{ path: {}, framing: {}, source: {} }}", debug_quoted(e.path),
                       debug_quoted(e.framing), e.error.debug());
  }
  std::string operator()(const PackageNotLoadable& e) const {
    return fmt::format("NotLoadable {{ path: {}, tiles: {} }}", debug_quoted(e.path), e.tiles);
  }
  std::string operator()(const SdkRootMissing&) const { return "SdkRoot(NotPresent)"; }
  std::string operator()(const UnknownCall& e) const {
    std::string known;
    for (const std::string& name : e.known) {
      known += known.empty() ? "" : ", ";
      known += debug_quoted(name);
    }
    // The names go inside brackets, so an empty list shows as "[]".
    return fmt::format("UnknownCall {{ name: {}, known: [{}] }}", debug_quoted(e.name), known);
  }
  std::string operator()(const InputSizeError& e) const {
    return fmt::format("InputSize {{ call: {}, source: {}, expected: {}, given: {}, more: {} }}",
                       debug_quoted(e.call), debug_quoted(e.source), e.expected, e.given, e.more);
  }
  std::string operator()(const InputTooLarge& e) const {
    return fmt::format("InputTooLarge {{ call: {}, size: {} }}", debug_quoted(e.call), e.size);
  }
  std::string operator()(const OutputNameError& e) const {
    return fmt::format("OutputName {{ call: {}, reason: {} }}", debug_quoted(e.call),
                       debug_quoted(e.reason));
  }
  std::string operator()(const BootloaderError& e) const {
    return fmt::format("Bootloader {{ path: {}, source: {} }}", debug_quoted(e.path),
                       e.error.debug());
  }
  std::string operator()(const DeviceError& e) const {
    return fmt::format("Device {{ path: {}, configuration: {}, source: {} }}",
                       debug_quoted(e.device), debug_quoted(e.configuration), e.error.debug());
  }
  std::string operator()(const LoadError& e) const {
    return fmt::format("Load {{ package: {}, device: {}, source: {} }}", debug_quoted(e.package),
                       debug_quoted(e.device), e.error.debug());
  }
  std::string operator()(const SessionError& e) const {
    return fmt::format("Session {{ step: {}, device: {}, source: {} }}", debug_quoted(e.step),
                       debug_quoted(e.device), e.error.debug());
  }
  std::string operator()(const tav_driver::DriverError& e) const {
    return fmt::format("Driver({})", e.debug());
  }
  std::string operator()(const InvocationError& e) const {
    return fmt::format("Invoke {{ call: {}, invocation: {}, device: {}, source: {} }}",
                       debug_quoted(e.call), e.invocation, debug_quoted(e.device), e.error.debug());
  }
};

}  // namespace

// Both forms visit value_, so each alternative has exactly one text of each kind.
std::string ToolError::display() const { return std::visit(Display{}, value_); }
std::string ToolError::debug() const { return std::visit(Debug{}, value_); }

int ToolError::exit_status() const {
  // The checks cannot overlap: neither PackageNotLoadable nor UnknownCall carries a driver error,
  // so busy() is false for them; any other error that is not busy ends with 1.
  if (std::holds_alternative<PackageNotLoadable>(value_)) return tav_tools::NOT_LOADABLE_STATUS;
  // A --call the package does not have is a mistake on the command line.
  if (std::holds_alternative<UnknownCall>(value_)) return USAGE_STATUS;
  if (busy()) return BUSY_STATUS;
  return 1;
}

bool ToolError::busy() const {
  const tav_driver::DriverError* driver = driver_error();
  // True for any alternative whose driver error is of kind Busy, a bare DriverError included.
  return driver != nullptr && driver->kind() == tav_driver::DriverError::Kind::Busy;
}

const tav_driver::DriverError* ToolError::driver_error() const {
  // if constexpr picks a branch per alternative at compile time; the pointer points into value_
  // and stays valid only while this ToolError lives and value_ is unchanged.
  return std::visit(
      [](const auto& e) -> const tav_driver::DriverError* {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, tav_driver::DriverError>) {
          return &e;
        } else if constexpr (CarriesDriverError<T>) {
          return &e.error;
        } else {
          return nullptr;
        }
      },
      value_);
}

}  // namespace tavrun
