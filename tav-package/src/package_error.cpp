// Display and debug forms of PackageError.
#include "tav_package/package_error.hpp"

#include <fmt/format.h>

#include "tav_os/os_error.hpp"

namespace tav_package {
namespace {

// An error_len of 0 means the input ended partway through a sequence. Otherwise error_len bytes
// starting at valid_up_to are invalid; for example, 2 and 5 give "invalid utf-8 sequence of 2
// bytes from index 5".
std::string utf8_display(Utf8Error e) {
  if (e.error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.error_len,
                     e.valid_up_to);
}

}  // namespace

PackageError PackageError::io(std::error_code error) { return PackageError(IoError{error}); }

PackageError PackageError::invalid(std::string message) {
  return PackageError(InvalidError{std::move(message)});
}

// Produces one readable line per kind, each prefixed with the kind's category.
std::string PackageError::display() const {
  switch (kind()) {
    case Kind::Capnp:
      return fmt::format("Cap'n Proto error: {}", capnp().description);
    case Kind::Io: {
      return fmt::format("I/O error: {}", tav_os::os_error_display(io_error().value()));
    }
    case Kind::Utf8:
      return fmt::format("invalid UTF-8 text: {}", utf8_display(utf8()));
    case Kind::SchemaEnum:
      return fmt::format("unknown schema enum value: {}", schema_enum());
    case Kind::Invalid:
      return fmt::format("invalid package: {}", message());
  }
  // Reached only when kind() returns a value outside the listed enumerators; the result is then an
  // empty string.
  return {};
}

// Gives a constructor-like form that names the kind, with texts passed through debug_quoted, for
// example Invalid("...").
std::string PackageError::debug() const {
  switch (kind()) {
    case Kind::Capnp:
      return fmt::format("Capnp({})", tav_os::debug_quoted(capnp().description));
    case Kind::Io: {
      return fmt::format("Io({})", tav_os::os_error_debug(io_error().value()));
    }
    case Kind::Utf8: {
      Utf8Error e = utf8();
      // The doubled braces in this format string print literal braces around the two fields.
      return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})", e.valid_up_to,
                         e.error_len);
    }
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", schema_enum());
    case Kind::Invalid:
      return fmt::format("Invalid({})", tav_os::debug_quoted(message()));
  }
  return {};
}

}  // namespace tav_package
