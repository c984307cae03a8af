// Display and debug forms of tavrun's errors.
#include "tool_error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "tav_os/os_error.hpp"

namespace tavrun {
namespace {

using tav_os::debug_quoted;

// Whether `error` says there is no device node at the path: the usual first
// run on a machine without the card's kernel driver.
bool no_device_node(const tav_driver::DriverError& error) {
  return error.kind() == tav_driver::DriverError::Kind::Io &&
         error.operation() == "open TAV device" && error.os_error() == ENOENT;
}

struct Display {
  std::string operator()(const FileError& e) const {
    if (e.limit != 0) {
      return fmt::format("{} {}: more than {} bytes, the most a {} can hold", e.role, e.path,
                         e.limit, e.role);
    }
    return fmt::format("{} {}: {}", e.role, e.path, tav_os::os_error_display(e.code));
  }
  std::string operator()(const PackageFileError& e) const {
    if (e.framing.empty()) return fmt::format("package {}: {}", e.path, e.error.display());
    return fmt::format("package {}: {}: {}", e.path, e.framing, e.error.display());
  }
  std::string operator()(const SdkRootMissing&) const {
    return fmt::format("{} is not set, so there is no default bootloader; give --bootloader FILE",
                       "TREMAL_SDK_ENABLED");
  }
  std::string operator()(const UnknownCall& e) const {
    std::string known;
    for (const std::string& name : e.known) {
      known += known.empty() ? "" : ", ";
      known += debug_quoted(name);
    }
    return fmt::format("the package has no host call {} (its calls: {})", debug_quoted(e.name),
                       known.empty() ? "none" : known);
  }
  std::string operator()(const InputSizeError& e) const {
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
    if (no_device_node(e.error)) {
      return fmt::format(
          "device {}: {}; is the card's kernel driver loaded? Without a card, TAV_EMULATOR=1 "
          "runs on the emulated one",
          e.device, e.error.display());
    }
    // A failed system call is the device's; anything else may come from
    // the configuration image's replay as much as from the card.
    if (e.error.kind() == tav_driver::DriverError::Kind::Io) {
      return fmt::format("device {}: {}", e.device, e.error.display());
    }
    return fmt::format("device {} with configuration image {}: {}", e.device, e.configuration,
                       e.error.display());
  }
  std::string operator()(const LoadError& e) const {
    return fmt::format("loading package {}: {}", e.package, e.error.display());
  }
  std::string operator()(const tav_driver::DriverError& e) const { return e.display(); }
  std::string operator()(const InvocationError& e) const {
    return fmt::format("call {} invocation {}: {}", debug_quoted(e.call), e.invocation,
                       e.error.display());
  }
};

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
  std::string operator()(const SdkRootMissing&) const { return "SdkRoot(NotPresent)"; }
  std::string operator()(const UnknownCall& e) const {
    std::string known;
    for (const std::string& name : e.known) {
      known += known.empty() ? "" : ", ";
      known += debug_quoted(name);
    }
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
    return fmt::format("Load {{ package: {}, source: {} }}", debug_quoted(e.package),
                       e.error.debug());
  }
  std::string operator()(const tav_driver::DriverError& e) const {
    return fmt::format("Driver({})", e.debug());
  }
  std::string operator()(const InvocationError& e) const {
    return fmt::format("Invoke {{ call: {}, invocation: {}, source: {} }}", debug_quoted(e.call),
                       e.invocation, e.error.debug());
  }
};

}  // namespace

std::string ToolError::display() const { return std::visit(Display{}, value_); }
std::string ToolError::debug() const { return std::visit(Debug{}, value_); }

}  // namespace tavrun
