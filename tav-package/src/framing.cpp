// The stream framing of a package message: segment table and segments.
#include "framing.hpp"

#include <fmt/format.h>

namespace tav_package {
namespace {

// Builds the value byte by byte in little-endian order, so it works at any alignment and on any
// host byte order. For example, the bytes 03 00 00 00 give 3.
std::uint32_t load_u32_le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Reads only the count word. For example, a count word of 2 means 3 segments, and 3 / 2 + 1 = 2
// words: the 4-byte count plus three 4-byte sizes fill exactly 16 bytes.
std::size_t segment_table_bytes(const unsigned char* bytes) {
  // The first word holds the count minus one; 0xffffffff thus means zero segments.
  const std::uint64_t count = static_cast<std::uint64_t>(load_u32_le(bytes)) + 1;
  // These are the same two count refusals that check_segment_table makes. Returning 0 cannot be
  // confused with a real table size, which is always at least one word.
  if (count == (std::uint64_t{1} << 32) || count > MAX_SEGMENTS) return 0;
  return static_cast<std::size_t>(count / 2 + 1) * sizeof(capnp::word);
}

std::expected<SegmentTable, CapnpError> check_segment_table(const unsigned char* bytes,
                                                            std::size_t byte_size) {
  if (byte_size < 4) {
    return std::unexpected(CapnpError{"message ends before its segment table"});
  }
  // The word is widened to 64 bits before adding one, so a count word of 0xffffffff becomes 2^32
  // instead of wrapping to 0.
  const std::uint64_t count = static_cast<std::uint64_t>(load_u32_le(bytes)) + 1;
  if (count == (std::uint64_t{1} << 32)) {
    return std::unexpected(CapnpError{"message has a segment count of 0"});
  }
  if (count > MAX_SEGMENTS) {
    return std::unexpected(CapnpError{
        fmt::format("message has too many segments: {} (at most {})", count, MAX_SEGMENTS)});
  }
  // Count word plus one size word per segment, padded to whole words.
  const std::size_t table_words = static_cast<std::size_t>(count / 2 + 1);
  // The whole table must be present before any size word is read, because the sizes lie inside it.
  if (byte_size < table_words * sizeof(capnp::word)) {
    return std::unexpected(CapnpError{"message ends inside its segment table"});
  }
  // At most 511 segments of at most 2^32 - 1 words: the sum cannot overflow.
  const std::size_t available_words = byte_size / sizeof(capnp::word);
  // Offsets are in words from the start of the message, so the first segment begins right after
  // the table.
  std::size_t offset = table_words;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = load_u32_le(bytes + 4 + 4 * i);
    // The claim is compared with the words still left rather than added first, so offset never
    // exceeds available_words and the subtraction cannot wrap. For example, with 10 words present,
    // a 2-word table and sizes 5 and 4: offset reaches 7, then 4 > 3 fails for segment 1.
    if (size > available_words - offset) {
      return std::unexpected(CapnpError{
          fmt::format("message ends inside segment {}: it claims {} words, {} are present", i, size,
                      available_words - offset)});
    }
    offset += static_cast<std::size_t>(size);
  }
  // message_words ends at the last segment; any later bytes are not counted.
  return SegmentTable{table_words, offset};
}

std::expected<Framing, CapnpError> parse_framing(const capnp::word* words, std::size_t byte_size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  // Every size is checked here, so the loop below trusts the same words without checking them
  // again.
  auto table = check_segment_table(bytes, byte_size);
  if (!table) return std::unexpected(table.error());

  const std::size_t count = static_cast<std::size_t>(load_u32_le(bytes)) + 1;
  Framing framing;
  // The count is at most 511 at this point, so this allocation is small and happens only after all
  // checks pass.
  framing.segments = kj::heapArray<kj::ArrayPtr<const capnp::word>>(count);
  std::size_t offset = table->table_words;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = load_u32_le(bytes + 4 + 4 * i);
    // These are views only: the caller's words must outlive the returned Framing.
    framing.segments[i] = kj::arrayPtr(words + offset, size);
    offset += size;
  }
  framing.message_words = offset;
  return framing;
}

}  // namespace tav_package
