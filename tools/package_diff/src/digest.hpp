// The 64-bit content digest the diff reports for byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tav_package_diff {

// XXH3, 64 bits, seed 0.
std::uint64_t digest(std::span<const std::uint8_t> bytes);

// The digest as 16 lower-case hexadecimal digits.
std::string digest_hex(std::span<const std::uint8_t> bytes);

}  // namespace tav_package_diff
