// XXH3 digests of segment contents.
#include "digest.hpp"

#include <fmt/format.h>
#include <xxhash.h>

namespace tav_package_diff {

std::uint64_t digest(std::span<const std::uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

std::string digest_hex(std::span<const std::uint8_t> bytes) {
  return fmt::format("{:016x}", digest(bytes));
}

}  // namespace tav_package_diff
