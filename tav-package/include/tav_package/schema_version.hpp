// The package schema version this library reads: the one definition the
// reader, the fixture writers and the Python module use.
#pragma once

#include <cstdint>

namespace tav_package {

inline constexpr std::uint32_t SCHEMA_VERSION = 5;

}  // namespace tav_package
