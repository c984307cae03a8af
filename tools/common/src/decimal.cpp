// Decimal whole numbers.
#include "tav_tools/decimal.hpp"

#include <charconv>

namespace tav_tools {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // from_chars takes a leading '-' for signed types only; the digits alone
  // are checked so that nothing else gets through either.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tav_tools
