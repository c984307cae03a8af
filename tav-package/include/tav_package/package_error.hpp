// PackageError: the package library's error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "tav_os/utf8.hpp"

namespace tav_package {

// A text that is not UTF-8, as the check of every package text reports it.
using Utf8Error = tav_os::Utf8Error;

// A stored 16-bit enum value that the schema does not define.
struct [[nodiscard]] SchemaEnumError {
  std::uint16_t value = 0;
  friend bool operator==(const SchemaEnumError&, const SchemaEnumError&) = default;
};

// The message reader's own error description.
struct [[nodiscard]] CapnpError {
  std::string description;
  friend bool operator==(const CapnpError&, const CapnpError&) = default;
};

class [[nodiscard]] PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // The implicit conversions of the reader's errors.
  PackageError(CapnpError error)
      : value_(std::move(error)) {}                       // NOLINT(google-explicit-constructor)
  PackageError(Utf8Error error) : value_(error) {}        // NOLINT(google-explicit-constructor)
  PackageError(SchemaEnumError error) : value_(error) {}  // NOLINT(google-explicit-constructor)

  static PackageError io(std::error_code error);
  static PackageError invalid(std::string message);

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The carried values; each is valid only for its kind.
  const CapnpError& capnp() const { return std::get<CapnpError>(value_); }
  std::error_code io_error() const { return std::get<IoError>(value_).code; }
  Utf8Error utf8() const { return std::get<Utf8Error>(value_); }
  std::uint16_t schema_enum() const { return std::get<SchemaEnumError>(value_).value; }
  // The message of an `Invalid` error.
  const std::string& message() const { return std::get<InvalidError>(value_).message; }

  // "invalid package: {}" and the other display texts.
  std::string display() const;
  // The kind's name and its contents, e.g. `Invalid("incompatible package header")`.
  std::string debug() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  struct IoError {
    std::error_code code;
    friend bool operator==(const IoError&, const IoError&) = default;
  };
  struct InvalidError {
    std::string message;
    friend bool operator==(const InvalidError&, const InvalidError&) = default;
  };
  explicit PackageError(IoError error) : value_(error) {}
  explicit PackageError(InvalidError error) : value_(std::move(error)) {}

  // Alternatives in the order of Kind.
  std::variant<CapnpError, IoError, Utf8Error, SchemaEnumError, InvalidError> value_;
};

}  // namespace tav_package
