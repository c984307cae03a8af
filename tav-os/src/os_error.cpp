// Display and debug forms of operating-system errors.
#include "tav_os/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "tav_os/escape.hpp"

namespace tav_os {

// GNU strerror_r returns a char pointer, and the std::string made from it copies the message
// before returning. This means the result may point into the local `buffer` without outliving it.
std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be `buffer`.
  return ::strerror_r(code, buffer, sizeof buffer);
}

// Several codes share one name (EPERM and EACCES both give "PermissionDenied", ENODEV and ENXIO
// both give "NotConnected"). Any code not listed, zero included, falls to "Uncategorized".
std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOTTY:
    case ENOSYS:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EBUSY:
      return "ResourceBusy";
    case ENODEV:
    case ENXIO:
      return "NotConnected";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ENOSPC:
      return "StorageFull";
    case EFBIG:
      return "FileTooLarge";
    default:
      return "Uncategorized";
  }
}

// For ENOENT on Linux this gives the strerror text followed by " (os error 2)".
std::string os_error_display(int code) {
  return fmt::format("{} (os error {})", os_error_message(code), code);
}

// The doubled braces print as literal braces, and the message passes through debug_quoted so its
// control bytes stay escaped.
std::string os_error_debug(int code) {
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, os_error_kind(code),
                     debug_quoted(os_error_message(code)));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (const std::string_view escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tav_os
