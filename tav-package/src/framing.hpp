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

// Views of the segments of one message, pointing into the caller's words.
struct Framing {
  kj::Array<kj::ArrayPtr<const capnp::word>> segments;
  std::size_t message_words = 0;  // segment table plus segments
};

// Splits the `byte_size` bytes at `words` (8-byte aligned) into segments.
// Every size in the table is checked against the bytes actually present
// before anything is allocated, so a table claiming huge segments costs
// nothing. Bytes after the last segment are ignored.
std::expected<Framing, CapnpError> parse_framing(const capnp::word* words, std::size_t byte_size);

}  // namespace tav_package
