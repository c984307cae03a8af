// Strict UTF-8 validation.
#include "tav_os/utf8.hpp"

#include <cstddef>

namespace tav_os {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

}  // namespace

std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte, which is
    // what excludes overlongs (E0, F0), surrogates (ED) and > U+10FFFF (F4).
    std::size_t width = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      width = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      width = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      width = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return std::unexpected(Utf8Error{i, 1});
    }
    // Count how many bytes of the sequence are good; the first bad one ends it.
    std::size_t good = 1;
    for (; good < width; ++good) {
      if (i + good >= n) return std::unexpected(Utf8Error{i, 0});
      const std::uint8_t b = bytes[i + good];
      const bool ok = good == 1 ? (b >= low && b <= high) : is_continuation(b);
      if (!ok) return std::unexpected(Utf8Error{i, good});
    }
    i += width;
  }
  return {};
}

}  // namespace tav_os
