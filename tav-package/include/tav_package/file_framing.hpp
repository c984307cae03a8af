// What the framing at the start of a file says about it, before its contents
// are decoded: for telling a person why a file could not be read as a
// package. The reader's own errors are untouched; this only classifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tav_package {

struct FileFraming {
  enum class Kind : std::uint8_t {
    // The segment table is sound and the file holds every segment it
    // declares: whatever went wrong is in the message itself.
    Whole,
    // No segment table a package could start with (too short, a segment
    // count of 0 or above the reader's limit).
    NotPackage,
    // A sound segment table declaring more bytes than the file holds.
    Truncated,
  };
  Kind kind = Kind::Whole;
  std::uint64_t present_bytes = 0;  // the file's size
  // Truncated only: segment table plus segments, or only the table's own
  // size when the file ends inside the table (the message is then longer).
  std::uint64_t declared_bytes = 0;
  bool table_cut = false;

  // "not a TAV package", "truncated: 1000 of 259112 bytes", "truncated: 20
  // of at least 32 bytes"; empty for Whole.
  std::string summary() const;
};

// Classifies a file of `file_size` bytes from its first bytes, `head`
// (at least min(file_size, MAX_FRAMING_HEAD_BYTES) of them).
FileFraming classify_framing(std::span<const std::byte> head, std::uint64_t file_size);

// The longest segment table the reader accepts, in bytes.
inline constexpr std::size_t MAX_FRAMING_HEAD_BYTES = 2048;

// Classifies the regular file open at `fd` without moving its offset (the
// head is read with pread). Anything that is not a regular file, or that
// cannot be read, is Whole: there is nothing more to say about it.
FileFraming classify_file_framing(int fd);

}  // namespace tav_package
