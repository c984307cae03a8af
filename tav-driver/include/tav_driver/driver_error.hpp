// DriverError: the error value every fallible operation of tav_driver returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tav_driver/cards.hpp"
#include "tav_package/package_error.hpp"

namespace tav_driver {

// A failure of the ELF reader: its own static message text (libelf's
// messages live for the whole process).
struct [[nodiscard]] ElfError {
  std::string_view message;
  friend bool operator==(const ElfError&, const ElfError&) = default;
};

// What a DriverError reports as its underlying cause: nothing, the OS error,
// the package error (owned by the DriverError) or the ELF reader's error.
using DriverErrorCause =
    std::variant<std::monostate, std::error_code, const tav_package::PackageError*, ElfError>;

class [[nodiscard]] DriverError {
 public:
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf, Busy };

  // A failed system call: `operation` must be static text (a literal);
  // `os_error` is the errno value describing the failure.
  static DriverError io(std::string_view operation, int os_error);
  // Refused data or device state: "invalid device data: {}".
  static DriverError invalid(std::string message);
  // An expired wait: "device timeout: {}".
  static DriverError timeout(std::string message);

  // A card whose exclusive lock another process (or another open in this
  // one) holds: "card {identity} ({node}) is in use by process {pid}
  // ({command})", or "... is in use by another process" when the holder
  // cannot be told.
  static DriverError busy(std::string identity, std::string node,
                          std::optional<CardHolder> holder);

  // Package and ELF failures propagate through driver operations unchanged.
  DriverError(tav_package::PackageError error);  // NOLINT(google-explicit-constructor)
  DriverError(ElfError error);                   // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The carried values; each is valid only for its kind.
  std::string_view operation() const { return std::get<IoError>(value_).operation; }  // Io
  int os_error() const { return std::get<IoError>(value_).code; }                     // Io
  // The text of an Invalid or Timeout error.
  const std::string& message() const;
  const tav_package::PackageError& package() const {
    return std::get<tav_package::PackageError>(value_);
  }
  ElfError elf() const { return std::get<ElfError>(value_); }
  // The busy card's identity, node and holder (Busy).
  const std::string& identity() const { return std::get<BusyError>(value_).identity; }
  const std::string& node() const { return std::get<BusyError>(value_).node; }
  const std::optional<CardHolder>& holder() const { return std::get<BusyError>(value_).holder; }

  // "open TAV device: No such file or directory (os error 2)",
  // "invalid device data: ...", "device timeout: ...", "package error: ...",
  // "ELF error: ...", "card ... is in use by process ...".
  std::string display() const;
  // `Io { operation: "...", source: Os { code: 2, kind: NotFound, message: "..." } }`,
  // `Invalid("...")`, `Timeout("...")`, `Package(<package error debug>)`, `Elf("...")`,
  // `Busy { card: "...", node: "...", holder: Some(Holder { pid: 1, command: "..." }) }`.
  std::string debug() const;
  // The underlying cause for generic error handling; a PackageError cause
  // points into this error and lives as long as it.
  DriverErrorCause cause() const;

  friend bool operator==(const DriverError&, const DriverError&) = default;

 private:
  struct IoError {
    std::string_view operation;
    int code = 0;
    friend bool operator==(const IoError&, const IoError&) = default;
  };
  struct InvalidError {
    std::string message;
    friend bool operator==(const InvalidError&, const InvalidError&) = default;
  };
  struct TimeoutError {
    std::string message;
    friend bool operator==(const TimeoutError&, const TimeoutError&) = default;
  };

  struct BusyError {
    std::string identity;
    std::string node;
    std::optional<CardHolder> holder;
    friend bool operator==(const BusyError&, const BusyError&) = default;
  };

  explicit DriverError(IoError error) : value_(error) {}
  explicit DriverError(BusyError error) : value_(std::move(error)) {}
  explicit DriverError(InvalidError error) : value_(std::move(error)) {}
  explicit DriverError(TimeoutError error) : value_(std::move(error)) {}

  // Alternatives in the order of Kind.
  std::variant<IoError, InvalidError, TimeoutError, tav_package::PackageError, ElfError, BusyError>
      value_;
};

// The error that ends work a caller asked to stop (Device::stop_requested):
// Io "stop requested" with ECANCELED, so callers that never ask for a stop
// never see it and those that do can tell it from a failure.
DriverError stopped_error();
bool is_stopped(const DriverError& error);

}  // namespace tav_driver
