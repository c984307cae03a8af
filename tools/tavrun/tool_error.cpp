// Display and debug forms of tavrun's errors.
#include "tool_error.hpp"

#include <fmt/format.h>

#include "tav_os/os_error.hpp"

namespace tavrun {
namespace {

using tav_os::debug_quoted;

struct Display {
  std::string operator()(const FileError& e) const {
    return fmt::format("{} {}: {}", e.role, e.path, tav_os::os_error_display(e.code));
  }
  std::string operator()(const PackageFileError& e) const {
    return fmt::format("package {}: {}", e.path, e.error.display());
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
    return fmt::format("call {} expects {} bytes of input, but {} holds {}", debug_quoted(e.call),
                       e.expected, e.source, e.given);
  }
  std::string operator()(const InputTooLarge& e) const {
    return fmt::format("call {} expects {} bytes of input, more than this process can hold",
                       debug_quoted(e.call), e.size);
  }
  std::string operator()(const OutputNameError& e) const {
    return fmt::format(
        "call {} cannot name an output file: a name with '/' or NUL would leave "
        "the output directory",
        debug_quoted(e.call));
  }
  std::string operator()(const tav_driver::DriverError& e) const { return e.display(); }
  std::string operator()(const InvocationError& e) const {
    return fmt::format("call {} invocation {}: {}", debug_quoted(e.call), e.invocation,
                       e.error.display());
  }
};

struct Debug {
  std::string operator()(const FileError& e) const {
    return fmt::format("File {{ role: {}, path: {}, source: {} }}", debug_quoted(e.role),
                       debug_quoted(e.path), tav_os::os_error_debug(e.code));
  }
  std::string operator()(const PackageFileError& e) const {
    return fmt::format("Package {{ path: {}, source: {} }}", debug_quoted(e.path), e.error.debug());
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
    return fmt::format("InputSize {{ call: {}, source: {}, expected: {}, given: {} }}",
                       debug_quoted(e.call), debug_quoted(e.source), e.expected, e.given);
  }
  std::string operator()(const InputTooLarge& e) const {
    return fmt::format("InputTooLarge {{ call: {}, size: {} }}", debug_quoted(e.call), e.size);
  }
  std::string operator()(const OutputNameError& e) const {
    return fmt::format("OutputName {{ call: {} }}", debug_quoted(e.call));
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
