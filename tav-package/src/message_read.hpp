// Reading one message's words: from a descriptor (exactly the message, and
// nothing after it) or from bytes already in memory.
#pragma once

#include <capnp/common.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "tav_package/package_error.hpp"

namespace tav_package {

// The message in whole words; the records' segment data keeps it alive.
struct MessageWords {
  std::unique_ptr<capnp::word[]> words;
  std::size_t capacity = 0;  // words allocated
  std::size_t held = 0;      // bytes of the message present

  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.get()); }
};

// Reads one message from `fd`: the segment table, then exactly the words it
// declares. A regular file's size bounds the table before anything is
// allocated for it; a stream's buffer grows only as bytes arrive. Nothing
// after the message is read.
[[nodiscard]] std::expected<MessageWords, CapnpError> read_message(int fd);

// The message at the start of `file`, copied into words of its own.
[[nodiscard]] std::expected<MessageWords, CapnpError> copy_message(std::span<const std::byte> file);

}  // namespace tav_package
