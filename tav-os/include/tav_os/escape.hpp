// The backslash escapes that quoted text shares across the project's
// formats (debug renderings and JSON strings alike).
#pragma once

#include <string_view>

namespace tav_os {

// The two-character escape of a quote, backslash, newline, carriage return
// or tab; empty for any other byte, which each format escapes its own way.
constexpr std::string_view short_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace tav_os
