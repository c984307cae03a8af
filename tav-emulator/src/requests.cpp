// Names of the kernel requests.
#include "tav_emulator/requests.hpp"

namespace tav_emulator {

// REQUEST_NAMES is scanned in order, and the first matching number wins; nullopt means the number
// is unknown.
std::optional<std::string_view> request_name(unsigned long number) {
  for (const auto& entry : REQUEST_NAMES) {
    if (entry.number == number) return entry.name;
  }
  return std::nullopt;
}

// The name must match exactly; the first entry with that name wins.
std::optional<unsigned long> request_number(std::string_view name) {
  for (const auto& entry : REQUEST_NAMES) {
    if (entry.name == name) return entry.number;
  }
  return std::nullopt;
}

}  // namespace tav_emulator
