// Display, debug and cause of DriverError.
#include "tav_driver/driver_error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "tav_os/os_error.hpp"

namespace tav_driver {

DriverError DriverError::io(std::string_view operation, int os_error) {
  return DriverError(IoError{operation, os_error});
}

// A stop is an Io error with ECANCELED and this fixed operation text. is_stopped checks all three,
// so an ECANCELED reported for some other operation is not taken for a stop.
DriverError stopped_error() { return DriverError::io("stop requested", ECANCELED); }

bool is_stopped(const DriverError& error) {
  return error.kind() == DriverError::Kind::Io && error.os_error() == ECANCELED &&
         error.operation() == "stop requested";
}

// Invalid and timeout errors carry only a message. Io errors carry an operation and an errno, and
// busy errors carry the card, its node and an optional holder.
DriverError DriverError::invalid(std::string message) {
  return DriverError(InvalidError{std::move(message)});
}

DriverError DriverError::timeout(std::string message) {
  return DriverError(TimeoutError{std::move(message)});
}

DriverError DriverError::busy(std::string identity, std::string node,
                              std::optional<CardHolder> holder) {
  return DriverError(BusyError{std::move(identity), std::move(node), std::move(holder)});
}

DriverError::DriverError(tav_package::PackageError error) : value_(std::move(error)) {}

DriverError::DriverError(ElfError error) : value_(error) {}

// Only Timeout and Invalid hold a message. For any other kind, std::get throws
// std::bad_variant_access.
const std::string& DriverError::message() const {
  if (const auto* timeout = std::get_if<TimeoutError>(&value_)) return timeout->message;
  return std::get<InvalidError>(value_).message;
}

// Builds the user-facing text for each kind. An Io error pairs its operation with the OS
// description of its code, as in "lock TAV device: " followed by that description.
std::string DriverError::display() const {
  switch (kind()) {
    case Kind::Io: {
      const auto& io = std::get<IoError>(value_);
      return fmt::format("{}: {}", io.operation, tav_os::os_error_display(io.code));
    }
    case Kind::Invalid:
      return fmt::format("invalid device data: {}", std::get<InvalidError>(value_).message);
    case Kind::Timeout:
      return fmt::format("device timeout: {}", std::get<TimeoutError>(value_).message);
    case Kind::Package:
      return fmt::format("package error: {}", package().display());
    case Kind::Elf:
      return fmt::format("ELF error: {}", std::get<ElfError>(value_).message);
    case Kind::Busy: {
      const auto& busy = std::get<BusyError>(value_);
      // When no holder is known, the message names no process.
      if (!busy.holder) {
        return fmt::format("card {} ({}) is in use by another process", busy.identity, busy.node);
      }
      return fmt::format("card {} ({}) is in use by process {} ({})", busy.identity, busy.node,
                         busy.holder->pid, busy.holder->command);
    }
  }
  // Reached only when kind() returns a value outside the listed cases.
  return {};
}

// Builds a structured form of the error in which every string goes through debug_quoted. A Busy
// error shows its holder as Some(Holder { ... }) or as None.
std::string DriverError::debug() const {
  switch (kind()) {
    case Kind::Io: {
      const auto& io = std::get<IoError>(value_);
      return fmt::format("Io {{ operation: {}, source: {} }}", tav_os::debug_quoted(io.operation),
                         tav_os::os_error_debug(io.code));
    }
    case Kind::Invalid:
      return fmt::format("Invalid({})",
                         tav_os::debug_quoted(std::get<InvalidError>(value_).message));
    case Kind::Timeout:
      return fmt::format("Timeout({})",
                         tav_os::debug_quoted(std::get<TimeoutError>(value_).message));
    case Kind::Package:
      return fmt::format("Package({})", package().debug());
    case Kind::Elf:
      return fmt::format("Elf({})", tav_os::debug_quoted(std::get<ElfError>(value_).message));
    case Kind::Busy: {
      const auto& busy = std::get<BusyError>(value_);
      const std::string holder =
          busy.holder ? fmt::format("Some(Holder {{ pid: {}, command: {} }})", busy.holder->pid,
                                    tav_os::debug_quoted(busy.holder->command))
                      : std::string("None");
      return fmt::format("Busy {{ card: {}, node: {}, holder: {} }}",
                         tav_os::debug_quoted(busy.identity), tav_os::debug_quoted(busy.node),
                         holder);
    }
  }
  return {};
}

// Maps each kind to its underlying cause. Io gives its errno as a system error_code, Busy gives
// EBUSY, Package gives a pointer to the stored package error and Elf gives the Elf error itself.
DriverErrorCause DriverError::cause() const {
  switch (kind()) {
    case Kind::Io:
      return std::error_code(std::get<IoError>(value_).code, std::system_category());
    case Kind::Package:
      return &package();
    case Kind::Elf:
      return std::get<ElfError>(value_);
    case Kind::Busy:
      // A Busy error stores no errno, so EBUSY is supplied here.
      return std::error_code(EBUSY, std::system_category());
    case Kind::Invalid:
    // Invalid and Timeout have no underlying cause and fall through to monostate.
    case Kind::Timeout:
      break;
  }
  return std::monostate{};
}

}  // namespace tav_driver
