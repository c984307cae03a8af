// Classifying a file by the framing at its start.
#include "tav_package/file_framing.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "framing.hpp"
#include "tav_os/retry.hpp"

namespace tav_package {

// Explains why a file could not be read as a package. classify_file_framing stats the descriptor
// and preads up to MAX_FRAMING_HEAD_BYTES from offset 0, then classify_framing reads the segment
// table from that head and compares it with the file size, and summary turns the result into a
// short message. The assertion keeps the head large enough for a table of MAX_SEGMENTS segments.
static_assert(MAX_FRAMING_HEAD_BYTES >= (MAX_SEGMENTS / 2 + 1) * sizeof(capnp::word));

std::string FileFraming::summary() const {
  switch (kind) {
    case Kind::Whole:
      return {};
    case Kind::NotPackage:
      return "not a TAV package";
    case Kind::Truncated:
      return fmt::format("truncated: {} of {}{} bytes", present_bytes, table_cut ? "at least " : "",
                         declared_bytes);
  }
  return {};
}

FileFraming classify_framing(std::span<const std::byte> head, std::uint64_t file_size) {
  FileFraming out;
  out.present_bytes = file_size;
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  if (head.size() < 4) {
    out.kind = FileFraming::Kind::NotPackage;
    return out;
  }
  const std::size_t table_bytes = segment_table_bytes(bytes);
  if (table_bytes == 0) {
    out.kind = FileFraming::Kind::NotPackage;
    return out;
  }
  // Example: a 32-byte table in a 20-byte file gives "truncated: 20 of at least 32 bytes".
  if (file_size < table_bytes || head.size() < table_bytes) {
    // The table itself is cut short: at least the table was meant to be there.
    out.kind = FileFraming::Kind::Truncated;
    out.declared_bytes = table_bytes;
    out.table_cut = true;
    return out;
  }
  // Checked against a size no file reaches, the table yields what it declares.
  const auto declared = check_segment_table(bytes, SIZE_MAX);
  if (!declared) {
    out.kind = FileFraming::Kind::NotPackage;
    return out;
  }
  // Widened to 64 bits before multiplying by the word size, so a large word count cannot overflow.
  const std::uint64_t declared_bytes = std::uint64_t{declared->message_words} * sizeof(capnp::word);
  if (declared_bytes > file_size) {
    out.kind = FileFraming::Kind::Truncated;
    out.declared_bytes = declared_bytes;
  }
  return out;
}

FileFraming classify_file_framing(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::array<std::byte, MAX_FRAMING_HEAD_BYTES> head;
  // A file shorter than the buffer is read only up to its size.
  const auto want = std::min<std::uint64_t>(head.size(), static_cast<std::uint64_t>(st.st_size));
  std::size_t held = 0;
  while (held < want) {
    const ssize_t got = tav_os::retry_eintr(
        [&] { return ::pread(fd, head.data() + held, want - held, static_cast<off_t>(held)); });
    // A read error, or an early end if the file shrank after fstat, gives Whole.
    if (got <= 0) return {};
    held += static_cast<std::size_t>(got);
  }
  return classify_framing(std::span(head).first(held), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace tav_package
