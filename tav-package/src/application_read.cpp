// Application::read: the package file into a validated Application. The
// message is read exactly (segment table first, then the segments it
// declares) into one buffer that the segment data of the records keeps.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <kj/exception.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "framing.hpp"
#include "reader.hpp"
#include "tav_log/log.hpp"
#include "tav_log/span.hpp"
#include "tav_package/os_error.hpp"

namespace tav_package {
namespace {

constexpr std::uint32_t SCHEMA_VERSION = 5;
constexpr std::string_view TARGET = "tav21";
constexpr unsigned NESTING_LIMIT = 64;
// Every object of a well-formed package is visited once, so the traversal
// stays below the message's own size; this multiple leaves ample room while
// bounding what a message whose pointers all share one large object can cost.
// It follows the message, never what comes after it in the file.
constexpr std::uint64_t TRAVERSAL_WORDS_PER_MESSAGE_WORD = 8;
// A stream's buffer starts at this size and doubles as bytes arrive, so a
// table declaring huge segments costs only what is actually sent.
constexpr std::size_t FIRST_STREAM_WORDS = (64 * 1024) / sizeof(capnp::word);
// The longest segment table: a count word and 511 sizes.
constexpr std::size_t MAX_TABLE_WORDS = MAX_SEGMENTS / 2 + 1;

const char* const OUT_OF_MEMORY = "out of memory while reading the package";

// Closes the descriptor when the read ends, whichever way it ends.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The message in whole words; the records' segment data keeps it alive.
struct MessageWords {
  std::unique_ptr<capnp::word[]> words;
  std::size_t capacity = 0;  // words allocated
  std::size_t held = 0;      // bytes of the message present

  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.get()); }
};

// Large packages are read into memory backed by huge pages where the system
// allows it: far fewer page faults while the file is copied in. Only a hint;
// nothing depends on it taking effect.
void prefer_huge_pages(const capnp::word* words, std::size_t count) {
  constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(words);
  const auto end = begin + count * sizeof(capnp::word);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = end & ~(HUGE_PAGE - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

MessageWords allocate_words(std::size_t count) {
  MessageWords out;
  out.words = std::make_unique_for_overwrite<capnp::word[]>(count);
  out.capacity = count;
  prefer_huge_pages(out.words.get(), count);
  return out;
}

CapnpError read_failure(int error) {
  return CapnpError{"cannot read the package: " + os_error_display(error)};
}

// Reads until `want` bytes are at `into` or the input ends; the bytes read.
std::expected<std::size_t, CapnpError> read_up_to(int fd, unsigned char* into, std::size_t want) {
  std::size_t done = 0;
  while (done < want) {
    const ssize_t got = ::read(fd, into + done, want - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(errno));
    }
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

// Reads one message from `fd`: the segment table, then exactly the words it
// declares. A regular file's size bounds the table before anything is
// allocated for it; a stream's buffer grows only as bytes arrive. Nothing
// after the message is read.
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

// The message at the start of `file`, copied into words of its own.
std::expected<MessageWords, CapnpError> copy_message(std::span<const std::byte> file) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  auto declared = check_segment_table(bytes, file.size());
  if (!declared) return std::unexpected(declared.error());
  MessageWords message = allocate_words(declared->message_words);
  message.held = declared->message_words * sizeof(capnp::word);
  std::memcpy(message.bytes(), bytes, message.held);
  return message;
}

std::expected<Application, PackageError> decode(const KeptMessage& kept) {
  const auto* words = reinterpret_cast<const capnp::word*>(kept.bytes.data());
  auto framing = parse_framing(words, kept.bytes.size());
  if (!framing) return std::unexpected(PackageError(framing.error()));

  capnp::ReaderOptions options;
  options.traversalLimitInWords = TRAVERSAL_WORDS_PER_MESSAGE_WORD * framing->message_words;
  options.nestingLimit = NESTING_LIMIT;
  capnp::SegmentArrayMessageReader message(framing->segments.asPtr(), options);
  schema::Application::Reader root = message.getRoot<schema::Application>();

  const auto incompatible = [] { return PackageError::invalid("incompatible package header"); };
  if (root.getSchemaVersion() != SCHEMA_VERSION) return std::unexpected(incompatible());
  auto target = read_text(root.getTarget());
  if (!target) return std::unexpected(target.error());
  if (*target != TARGET) return std::unexpected(incompatible());
  if (root.getTileMemoryBase() != TILE_MEMORY_BASE) return std::unexpected(incompatible());
  if (root.getTileMemorySize() != TILE_MEMORY_SIZE) return std::unexpected(incompatible());

  return read_application(root, kept);
}

// Cap'n Proto throws from the reader and from every accessor, and the
// allocations throw when memory runs out; all of it runs here so that
// nothing escapes as an exception. The buffer is shared from here on: the
// records' segment data views it, and it is released with the last of them
// (at once when the read fails).
template <typename ReadMessage>
std::expected<Application, PackageError> decode_guarded(ReadMessage read_message) {
  try {
    auto message = read_message();
    if (!message) return std::unexpected(PackageError(message.error()));
    const std::size_t held = message->held;
    std::shared_ptr<const capnp::word[]> words(std::move(message->words));
    const KeptMessage kept{words, {reinterpret_cast<const std::uint8_t*>(words.get()), held}};
    return decode(kept);
  } catch (const kj::Exception& e) {
    return std::unexpected(CapnpError{e.getDescription().cStr()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(CapnpError{OUT_OF_MEMORY});
  }
}

std::expected<Application, PackageError> finish(std::expected<Application, PackageError> app) {
  if (!app) return app;
  tav_log::Span span = TAV_SPAN("tav_package", "validate package");
  if (auto ok = app->validate(); !ok) return span.end(std::unexpected(ok.error()));
  span.end();
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_package", "application package read",
                tav_log::number("tiles", app->tiles.size()),
                tav_log::display("compiler", app->compiler_version));
  return app;
}

std::expected<Application, PackageError> read_file_descriptor(int fd) {
  FdCloser closer(fd);
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_package", "reading application package");
  return finish(decode_guarded([fd] { return read_message(fd); }));
}

std::expected<Application, PackageError> read_bytes(std::span<const std::byte> file) {
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_package", "reading application package");
  return finish(decode_guarded([file] { return copy_message(file); }));
}

}  // namespace

std::expected<Application, PackageError> Application::read(int fd) {
  tav_log::Span span = TAV_SPAN("tav_package", "read package");
  return span.end(read_file_descriptor(fd));
}

std::expected<Application, PackageError> Application::read(std::span<const std::byte> file) {
  tav_log::Span span =
      TAV_SPAN("tav_package", "read package", tav_log::number("bytes", file.size()));
  return span.end(read_bytes(file));
}

}  // namespace tav_package
