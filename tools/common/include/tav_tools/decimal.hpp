// A whole number as the tools take one from a user or a file: decimal
// digits only (no sign, no spaces, no base prefix).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tav_tools {

// The value of `text`, or nullopt when it is empty, holds anything but the
// digits 0-9, or does not fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace tav_tools
