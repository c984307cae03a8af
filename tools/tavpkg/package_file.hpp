// The package a tavpkg command names, read and validated, with an error a
// person can act on: the file first, then what it is when it is no package
// or one cut short, then the reader's own account.
#pragma once

#include <expected>
#include <string>

#include "tav_package/application.hpp"

namespace tavpkg {

// "app.tavexe: truncated: 1000 of 259112 bytes: Cap'n Proto error: ...",
// "out: I/O error: Is a directory (os error 21)": one line, no newline.
[[nodiscard]] std::expected<tav_package::Application, std::string> read_package_file(
    const std::string& path);

}  // namespace tavpkg
