// Strict UTF-8 validation, shared by the package reader, the log sink and
// the tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace tav_os {

// A UTF-8 decoding failure: where the first bad sequence starts and how many
// bytes it spans (0 when the text ends inside the sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Succeeds when `bytes` is well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF. Otherwise reports where the first bad
// sequence starts and how many bytes of it are bad (0 when the text ends
// inside an otherwise valid sequence).
[[nodiscard]] std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tav_os
