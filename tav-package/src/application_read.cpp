// Application::read: the package file into an owned, validated Application.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <kj/exception.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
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
// bounding what a file whose pointers all share one large object can cost.
constexpr std::uint64_t TRAVERSAL_WORDS_PER_FILE_WORD = 8;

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

// The whole file in one 8-byte aligned buffer.
struct FileWords {
  kj::Array<capnp::word> words;
  std::size_t byte_size = 0;
};

std::size_t words_for(std::size_t bytes) { return bytes / sizeof(capnp::word) + 1; }

// Large packages are read into memory backed by huge pages where the system
// allows it: far fewer page faults while the file is copied in. Only a hint;
// nothing depends on it taking effect.
void prefer_huge_pages(kj::Array<capnp::word>& words) {
  constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(words.begin());
  const auto end = reinterpret_cast<std::uintptr_t>(words.end());
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = end & ~(HUGE_PAGE - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::expected<FileWords, PackageError> read_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(CapnpError{"cannot read the package: " + os_error_display(errno)});
  }
  // Regular files are read into a buffer of their size; anything else grows.
  std::size_t capacity = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 1 << 16;
  FileWords file;
  file.words = kj::heapArray<capnp::word>(words_for(capacity));
  prefer_huge_pages(file.words);
  std::memset(file.words.end() - 1, 0, sizeof(capnp::word));
  for (;;) {
    auto* base = reinterpret_cast<char*>(file.words.begin());
    const std::size_t room = file.words.size() * sizeof(capnp::word) - file.byte_size;
    if (room == 0 || (S_ISREG(st.st_mode) && file.byte_size == capacity)) {
      if (S_ISREG(st.st_mode)) break;
      auto bigger = kj::heapArray<capnp::word>(file.words.size() * 2);
      std::memcpy(bigger.begin(), file.words.begin(), file.byte_size);
      file.words = std::move(bigger);
      continue;
    }
    const std::size_t want = S_ISREG(st.st_mode) ? capacity - file.byte_size : room;
    const ssize_t got = ::read(fd, base + file.byte_size, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CapnpError{"cannot read the package: " + os_error_display(errno)});
    }
    if (got == 0) break;
    file.byte_size += static_cast<std::size_t>(got);
  }
  return file;
}

std::expected<Application, PackageError> decode(const capnp::word* words, std::size_t byte_size) {
  auto framing = parse_framing(words, byte_size);
  if (!framing) return std::unexpected(PackageError(framing.error()));

  capnp::ReaderOptions options;
  options.traversalLimitInWords =
      TRAVERSAL_WORDS_PER_FILE_WORD * (byte_size / sizeof(capnp::word) + 1);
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

  return read_application(root);
}

// Cap'n Proto throws from the reader and from every accessor; all of the
// decoding runs here so that nothing escapes as an exception.
std::expected<Application, PackageError> decode_guarded(const capnp::word* words,
                                                        std::size_t byte_size) {
  try {
    return decode(words, byte_size);
  } catch (const kj::Exception& e) {
    return std::unexpected(CapnpError{e.getDescription().cStr()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(CapnpError{"out of memory while reading the package"});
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
  std::expected<FileWords, PackageError> file;
  try {
    file = read_file(fd);
  } catch (const kj::Exception& e) {
    return std::unexpected(CapnpError{e.getDescription().cStr()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(CapnpError{"out of memory while reading the package"});
  }
  if (!file) return std::unexpected(file.error());
  return finish(decode_guarded(file->words.begin(), file->byte_size));
}

std::expected<Application, PackageError> read_bytes(std::span<const std::byte> file) {
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_package", "reading application package");
  const auto address = reinterpret_cast<std::uintptr_t>(file.data());
  if (address % alignof(capnp::word) == 0) {
    return finish(decode_guarded(reinterpret_cast<const capnp::word*>(file.data()), file.size()));
  }
  // Unaligned bytes are copied once into words; the reader needs alignment.
  kj::Array<capnp::word> words;
  try {
    words = kj::heapArray<capnp::word>(words_for(file.size()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CapnpError{"out of memory while reading the package"});
  }
  std::memcpy(words.begin(), file.data(), file.size());
  return finish(decode_guarded(words.begin(), file.size()));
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
