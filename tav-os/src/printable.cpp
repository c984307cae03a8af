// Text from outside input made safe to print: escaped control bytes and
// bytes that are not UTF-8.
#include "tav_os/printable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "tav_os/utf8.hpp"

namespace tav_os {
namespace {

void escape_byte(std::string& out, std::uint8_t byte) { out += fmt::format("\\x{:02x}", byte); }

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!bytes.empty()) {
    const auto checked = tav_os::check_utf8(bytes);
    // On success the whole remaining span is valid; otherwise only the prefix before the first bad
    // sequence is printed as text.
    const std::size_t valid = checked ? bytes.size() : checked.error().valid_up_to;
    for (std::size_t i = 0; i < valid; ++i) {
      const std::uint8_t byte = bytes[i];
      if (byte < 0x20 || byte == 0x7f) {
        escape_byte(out, byte);
      } else if (byte == '\\') {
        out += "\\\\";
      } else if (byte == 0xC2 && i + 1 < valid && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F) {
        // U+0080..U+009F: the terminal's 8-bit controls.
        out += fmt::format("\\u{:04x}", bytes[i + 1]);
        ++i;
      } else {
        out += static_cast<char>(byte);
      }
    }
    if (checked) break;
    // error_len is 0 when the text ends inside a sequence, so at least one byte is escaped to make
    // progress. Trailing E2 82 escapes E2 first; the next pass then finds 82 alone bad and escapes
    // it too.
    const std::size_t bad = std::max<std::size_t>(checked.error().error_len, 1);
    for (std::size_t i = valid; i < valid + bad && i < bytes.size(); ++i) escape_byte(out, bytes[i]);
    bytes = bytes.subspan(std::min(valid + bad, bytes.size()));
  }
  return out;
}

}  // namespace tav_os
