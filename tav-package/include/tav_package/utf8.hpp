// Strict UTF-8 validation, shared by the package reader and the tools.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "tav_package/package_error.hpp"

namespace tav_package {

// Succeeds when `bytes` is well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF. Otherwise reports where the first bad
// sequence starts and how many bytes of it are bad (0 when the text ends
// inside an otherwise valid sequence).
std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tav_package
