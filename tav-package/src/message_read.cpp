// Reading one message's words from a descriptor or from memory, checked
// against its segment table as the words arrive.
#include "message_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "framing.hpp"
#include "tav_os/os_error.hpp"
#include "tav_os/pages.hpp"
#include "tav_os/retry.hpp"

namespace tav_package {
namespace {

// A stream's buffer starts at this size and doubles as bytes arrive, so a
// table declaring huge segments costs only what is actually sent.
constexpr std::size_t FIRST_STREAM_WORDS = std::size_t{64} * 1024 / sizeof(capnp::word);
// The longest segment table: a count word and 511 sizes.
constexpr std::size_t MAX_TABLE_WORDS = MAX_SEGMENTS / 2 + 1;

MessageWords allocate_words(std::size_t count) {
  MessageWords out;
  out.words = std::make_unique_for_overwrite<capnp::word[]>(count);
  out.capacity = count;
  // Large packages are read into memory backed by huge pages where the
  // system allows it: far fewer page faults while the file is copied in.
  tav_os::prefer_huge_pages(out.words.get(), count * sizeof(capnp::word));
  return out;
}

CapnpError read_failure(int error) {
  return CapnpError{"cannot read the package: " + tav_os::os_error_display(error)};
}

// Reads until `want` bytes are at `into` or the input ends; the bytes read.
[[nodiscard]] std::expected<std::size_t, CapnpError> read_up_to(int fd, unsigned char* into,
                                                                std::size_t want) {
  std::size_t done = 0;
  while (done < want) {
    const ssize_t got = tav_os::retry_eintr([&] { return ::read(fd, into + done, want - done); });
    if (got < 0) return std::unexpected(read_failure(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// The error that the framing gives for the `held` bytes an input ended with
// before its message was complete (or whose table it refuses): the same,
// whether the bytes came from a file, a stream or memory.
CapnpError framing_error(const unsigned char* bytes, std::size_t held) {
  auto table = check_segment_table(bytes, held);
  if (!table) return table.error();
  return CapnpError{"message ends before its last segment"};  // not reached: held is short
}

}  // namespace

std::expected<MessageWords, CapnpError> read_message(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(read_failure(errno));
  const bool regular = S_ISREG(st.st_mode);
  // Bytes the input can hold: a regular file is read no further than the
  // size it had when the read began.
  const std::size_t limit =
      regular ? static_cast<std::size_t>(st.st_size) : std::numeric_limits<std::size_t>::max();

  std::array<capnp::word, MAX_TABLE_WORDS> table_words;
  auto* table = reinterpret_cast<unsigned char*>(table_words.data());
  auto first = read_up_to(fd, table, std::min<std::size_t>(limit, sizeof(capnp::word)));
  if (!first) return std::unexpected(first.error());
  std::size_t held = *first;
  std::size_t table_bytes = 0;
  if (held >= 4) {
    table_bytes = segment_table_bytes(table);
  }
  if (table_bytes > held) {
    auto rest = read_up_to(fd, table + held, std::min(limit, table_bytes) - held);
    if (!rest) return std::unexpected(rest.error());
    held += *rest;
  }
  if (table_bytes == 0 || held < table_bytes) return std::unexpected(framing_error(table, held));
  auto declared = check_segment_table(table, limit);
  if (!declared) return std::unexpected(declared.error());

  const std::size_t message_words = declared->message_words;
  MessageWords message = allocate_words(
      regular ? message_words
              : std::min(message_words, std::max(declared->table_words, FIRST_STREAM_WORDS)));
  std::memcpy(message.bytes(), table, held);
  message.held = held;
  const std::size_t message_bytes = message_words * sizeof(capnp::word);
  while (message.held < message_bytes) {
    if (message.held == message.capacity * sizeof(capnp::word)) {
      MessageWords bigger = allocate_words(std::min(message_words, message.capacity * 2));
      std::memcpy(bigger.bytes(), message.bytes(), message.held);
      bigger.held = message.held;
      message = std::move(bigger);
    }
    const std::size_t room = message.capacity * sizeof(capnp::word) - message.held;
    auto got = read_up_to(fd, message.bytes() + message.held, room);
    if (!got) return std::unexpected(got.error());
    message.held += *got;
    if (*got < room) break;
  }
  if (message.held < message_bytes) {
    return std::unexpected(framing_error(message.bytes(), message.held));
  }
  return message;
}

std::expected<MessageWords, CapnpError> copy_message(std::span<const std::byte> file) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  auto declared = check_segment_table(bytes, file.size());
  if (!declared) return std::unexpected(declared.error());
  MessageWords message = allocate_words(declared->message_words);
  message.held = declared->message_words * sizeof(capnp::word);
  std::memcpy(message.bytes(), bytes, message.held);
  return message;
}

}  // namespace tav_package
