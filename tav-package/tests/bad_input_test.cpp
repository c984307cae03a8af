// Refused input: every failing package fails with the same error whether it
// comes from memory, a regular file or a stream, and a segment table that
// declares more than arrives costs only what arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support.hpp"
#include "tav_testing/memory_probe.hpp"

namespace tav_package {
namespace {

using testing::small_application;

// Encodes the shared small application, so each refused case can be cut from or patched into a
// package that is otherwise known to read.
std::vector<std::byte> small_package() { return tav_fixtures::encode_package(small_application()); }

// Loops because `write` may take fewer bytes than asked, as a pipe does once its buffer fills;
// each pass drops what was written. A failed write returns from this helper only, so the caller
// goes on.
void write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// The file is unlinked once written, so the descriptor is its only reference. The rewind makes
// `Application::read` start at byte 0 rather than at the end the writes left.
[[nodiscard]] std::expected<Application, PackageError> read_regular_file(
    std::span<const std::byte> bytes) {
  char path[] = "/tmp/tav_bad_input_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  write_all(fd, bytes);
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(path);
  return Application::read(fd);
}

// The bytes through a pipe that a second thread fills and then closes.
[[nodiscard]] std::expected<Application, PackageError> read_stream(
    std::span<const std::byte> bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The writer gets its own thread because a package larger than the pipe buffer would block a
  // write made before the read starts. Closing the write end is what lets a truncated message
  // reach end of stream instead of waiting.
  std::thread writer([&] {
    write_all(fds[1], bytes);
    ::close(fds[1]);
  });
  auto app = Application::read(fds[0]);
  // The writer holds `bytes` and `fds` by reference, so it is joined before they go out of scope.
  writer.join();
  return app;
}

// Writes each entry low byte first as a 32-bit word and pads an odd count with a 0 entry, so the
// table fills whole 8-byte words; `body_bytes` zero bytes follow. Example: {1, 2, 5} with 40 gives
// 16 bytes of table and 40 of body. By the expected errors, entry 0 is the segment count minus
// one.
std::vector<std::byte> with_table(std::vector<std::uint32_t> table, std::size_t body_bytes) {
  if (table.size() % 2 != 0) table.push_back(0);
  std::vector<std::byte> out;
  for (std::uint32_t v : table) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::byte>(v >> (8 * b)));
  }
  out.resize(out.size() + body_bytes, std::byte{0});
  return out;
}

TEST(BadInput, SameErrorFromMemoryFileAndStream) {
  const std::vector<std::byte> good = small_package();
  // 513 entries: 511 in entry 0 means 512 segments, and 512 sizes follow. `with_table` pads this
  // to 514 entries.
  std::vector<std::uint32_t> table_of_512(513, 0);
  table_of_512[0] = 511;
  std::vector<std::byte> bad_header = good;
  // 8 + 8 skips a one-word segment table and the root pointer, so this index holds only for a
  // single-segment package.
  bad_header[8 + 8 + 1] = std::byte{0x7f};  // root struct, data byte 1: schema version
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::string display;  // empty: not a framing error, compared across inputs only
  };
  // Traces: {4, 1, 1} is padded to 16 bytes, but five segments need a 24-byte table. {1, 2, 5} has
  // 5 words of body; segment 0 takes 2, leaving 3 of segment 1's 5. "one byte short" with a
  // 200-byte package claims (200-8)/8 = 24 words and keeps 191 bytes, which is 23 whole words,
  // that is (200-16)/8.
  const Case cases[] = {
      {"empty", {}, "Cap'n Proto error: message ends before its segment table"},
      {"three bytes", std::vector<std::byte>(good.begin(), good.begin() + 3),
       "Cap'n Proto error: message ends before its segment table"},
      {"inside the table", std::vector<std::byte>(good.begin(), good.begin() + 7),
       "Cap'n Proto error: message ends inside its segment table"},
      {"zero segments", with_table({0xffffffff}, 64),
       "Cap'n Proto error: message has a segment count of 0"},
      {"512 segments", with_table(table_of_512, 0),
       "Cap'n Proto error: message has too many segments: 512 (at most 511)"},
      {"table of five segments cut short", with_table({4, 1, 1}, 0),
       "Cap'n Proto error: message ends inside its segment table"},
      {"one byte short", std::vector<std::byte>(good.begin(), good.end() - 1),
       "Cap'n Proto error: message ends inside segment 0: it claims " +
           std::to_string((good.size() - 8) / 8) + " words, " +
           std::to_string((good.size() - 16) / 8) + " are present"},
      {"second segment short", with_table({1, 2, 5}, 40),
       "Cap'n Proto error: message ends inside segment 1: it claims 5 words, 3 are present"},
      {"huge segments", with_table({1, 0xffffffff, 0xffffffff}, 16),
       "Cap'n Proto error: message ends inside segment 0: it claims 4294967295 words, 2 are "
       "present"},
      {"header mismatch", bad_header, "invalid package: incompatible package header"},
  };
  // The memory read fixes the expected error. File and stream results must equal it as values, not
  // just in display text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from_memory = testing::read_bytes(c.bytes);
    ASSERT_FALSE(from_memory.has_value());
    EXPECT_EQ(from_memory.error().display(), c.display);
    const auto from_file = read_regular_file(c.bytes);
    ASSERT_FALSE(from_file.has_value());
    EXPECT_EQ(from_file.error(), from_memory.error()) << from_file.error().debug();
    const auto from_stream = read_stream(c.bytes);
    ASSERT_FALSE(from_stream.has_value());
    EXPECT_EQ(from_stream.error(), from_memory.error()) << from_stream.error().debug();
  }
}

TEST(BadInput, HostileTableInAFileIsRefusedBeforeAllocating) {
  // 511 segments of 0xffffffff words each claim almost 16 TiB from a 2 KiB file.
  std::vector<std::uint32_t> table(512, 0xffffffff);
  // 510 means 511 segments, each claiming 0xffffffff words. 512 entries need no padding, which
  // makes 2048 bytes with no body.
  table[0] = 510;
  const std::vector<std::byte> bytes = with_table(table, 0);
  char path[] = "/tmp/tav_bad_input_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  write_all(fd, bytes);
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(path);
  // Declared outside the block so the probe's lifetime covers only the read.
  std::expected<Application, PackageError> r;
  std::size_t peak = 0;
  {
    tav_testing::MemoryProbe probe;
    r = Application::read(fd);
    peak = probe.peak();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Cap'n Proto error: message ends inside segment 0: it claims 4294967295 words, 0 are "
            "present");
  // The bound is about twice the file size, far below any claimed segment size.
  EXPECT_LT(peak, 4096u) << "the reader allocated for sizes the file does not hold";
}

TEST(BadInput, StreamMemoryGrowsOnlyWithArrivingBytes) {
  // One segment of 0xffffffff words (32 GiB) declared; 256 KiB arrive.
  const std::size_t sent = std::size_t{256} << 10;
  // Entry 0 of 0 means a single segment. The 256 KiB body is sent / 8 = 32768 words, the count the
  // error must report.
  const std::vector<std::byte> bytes = with_table({0, 0xffffffff}, sent);
  std::expected<Application, PackageError> r;
  std::size_t peak = 0;
  {
    tav_testing::MemoryProbe probe;
    r = read_stream(bytes);
    peak = probe.peak();
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Cap'n Proto error: message ends inside segment 0: it claims 4294967295 words, " +
                std::to_string(sent / 8) + " are present");
  // Allows for buffering of what arrived, but not for the 32 GiB claimed.
  EXPECT_LT(peak, 4 * sent) << "the reader allocated for bytes that never arrived";
}

}  // namespace
}  // namespace tav_package
