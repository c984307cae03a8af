// What the tests of the direct readers share: the layouts a package is
// written in (one segment, or many small ones so that pointers cross
// segments) and every word of a message altered the ways a corrupt or
// hostile file alters it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "framing.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tav_package/application.hpp"

namespace tav_package::testing {

struct Layout {
  const char* name;
  bool multi_segment;
  std::uint32_t segment_words;
};
inline constexpr Layout LAYOUTS[] = {{"one segment", false, 0},
                                     {"segments of 8 words", true, 8},
                                     {"segments of 16 words", true, 16},
                                     {"segments of 64 words", true, 64}};

// `app` written in `layout`, with the rest of `options` as given.
inline std::vector<std::byte> encode(const Application& app, const Layout& layout,
                                     tav_fixtures::WriteOptions options = {}) {
  options.multi_segment = layout.multi_segment;
  if (layout.multi_segment) options.segment_words = layout.segment_words;
  return tav_fixtures::encode_package(app, options);
}

// Calls `check(bytes, word, change)` for every word of the message after
// the segment table, XORed with each change in turn.
template <typename Check>
void for_each_corrupted_word(const std::vector<std::byte>& original, Check check) {
  constexpr std::uint64_t CHANGES[] = {
      1,                       // kind: struct <-> list, far <-> other
      2,                       // kind: positional <-> far
      4,                       // offset, or a far pointer's single/double
      0x400,                   // offset further on
      std::uint64_t{1} << 32,  // element size, data words or segment id
      std::uint64_t{4} << 32,  // element size: composite <-> other
      std::uint64_t{1} << 40,  // element count
      std::uint64_t{1} << 48,  // pointer count
      0xffffffff00000000,      // every upper bit
  };
  const std::size_t table_bytes =
      segment_table_bytes(reinterpret_cast<const unsigned char*>(original.data()));
  for (std::size_t at = table_bytes; at + 8 <= original.size(); at += 8) {
    for (std::uint64_t change : CHANGES) {
      std::vector<std::byte> bytes = original;
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + at, 8);
      word ^= change;
      std::memcpy(bytes.data() + at, &word, 8);
      check(bytes, at / 8, change);
    }
  }
}

}  // namespace tav_package::testing
