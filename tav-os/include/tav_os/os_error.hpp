// Display and debug forms of operating-system errors, shared by every error
// type of the project that carries one.
#pragma once

#include <string>
#include <string_view>

namespace tav_os {

// The system's message for `code`, e.g. "No such file or directory".
std::string os_error_message(int code);
// A short name for the kind of error, e.g. "NotFound"; "Uncategorized" when
// the number has no more specific kind.
std::string_view os_error_kind(int code);
// "No such file or directory (os error 2)".
std::string os_error_display(int code);
// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
std::string os_error_debug(int code);

// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace tav_os
