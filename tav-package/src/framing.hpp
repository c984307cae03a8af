// The stream framing of a package message: segment table and segments.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <expected>

#include "tav_package/package_error.hpp"

namespace tav_package {

inline constexpr std::uint32_t MAX_SEGMENTS = 511;

// The words that the segment table at the start of a message declares.
struct SegmentTable {
  std::size_t table_words = 0;    // count word plus sizes, padded to whole words
  std::size_t message_words = 0;  // segment table plus segments
};

// Checks the segment table at `bytes` for a message of which `byte_size`
// bytes are present, with the same errors, in the same order, as
// parse_framing. Only the table is read: `bytes` must hold the first
// min(byte_size, table size) bytes. A byte_size of SIZE_MAX means the size is
// not known yet (a stream), so only the table itself is checked.
[[nodiscard]] std::expected<SegmentTable, CapnpError> check_segment_table(
    const unsigned char* bytes, std::size_t byte_size);

// Bytes of the segment table whose first four bytes (the count word) are at
// `bytes`, or 0 when that count is refused (check_segment_table says why).
std::size_t segment_table_bytes(const unsigned char* bytes);

// Views of the segments of one message, pointing into the caller's words.
struct Framing {
  kj::Array<kj::ArrayPtr<const capnp::word>> segments;
  std::size_t message_words = 0;  // segment table plus segments
};

// Splits the `byte_size` bytes at `words` (8-byte aligned) into segments.
// Every size in the table is checked against the bytes actually present
// before anything is allocated, so a table claiming huge segments costs
// nothing. Bytes after the last segment are ignored.
[[nodiscard]] std::expected<Framing, CapnpError> parse_framing(const capnp::word* words,
                                                               std::size_t byte_size);

}  // namespace tav_package
