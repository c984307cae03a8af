// Application::read takes exactly the message: a stream returns once the
// message is complete, bytes after it are left unread, and segment data
// views the buffer the message was read into (never the caller's memory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "support.hpp"
#include "tav_fixtures/canonical.hpp"

namespace tav_package {
namespace {

using testing::small_application;

std::vector<std::byte> small_package() { return tav_fixtures::encode_package(small_application()); }

// 12 tiles of 24 KiB of code come to 288 KiB, more than one 4096-word (32 KiB) segment and more
// than the 256 KiB that a later test asserts.
Application multi_segment_application() {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 12;
  options.code_bytes = 24 * 1024;
  return tav_fixtures::canonical_application(options);
}

std::vector<std::byte> multi_segment_package(const Application& app) {
  tav_fixtures::WriteOptions write;
  write.multi_segment = true;
  write.segment_words = 4 * 1024;
  return tav_fixtures::encode_package(app, write);
}

// Retries short writes, which a pipe gives once its buffer is full.
void write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// A temporary regular file holding `bytes`, removed with the object.
class TempFile {
 public:
  // The descriptor is closed once the bytes are written. `open()` returns a new read-only
  // descriptor each call, and the caller owns it.
  explicit TempFile(std::span<const std::byte> bytes) {
    const int fd = ::mkstemp(path_);
    EXPECT_GE(fd, 0);
    write_all(fd, bytes);
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_); }
  // Copying is deleted because two copies would unlink the same path.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_; }
  int open() const { return ::open(path_, O_RDONLY | O_CLOEXEC); }

 private:
  // `mkstemp` replaces the trailing X characters in place, so the buffer holds the real path
  // afterwards.
  char path_[64] = "/tmp/tav_exact_read_XXXXXX";
};

// Closes a pipe's write end after `limit` unless told to stand down first,
// so that a read waiting for the end of the stream fails the test instead of
// hanging it.
class Watchdog {
 public:
  // The thread waits up to `limit` for `stood_down_`. `wait_for` with a predicate returns false
  // only on timeout; then it records the firing and closes the write end, so a reader blocked for
  // end of stream gets it.
  Watchdog(int writer, std::chrono::seconds limit)
      : thread_([this, writer, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return stood_down_; })) {
            fired_ = true;
            ::close(writer);
          }
        }) {}
  // Joins the thread before the members it uses are destroyed.
  ~Watchdog() { stand_down(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the watchdog; true when it had already fired.
  bool stand_down() {
    {
      std::lock_guard lock(mutex_);
      stood_down_ = true;
    }
    done_.notify_all();
    // A second call, as from the destructor after an explicit one, finds the thread already joined
    // and skips the join.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stood_down_ = false;
  bool fired_ = false;
  // Declared last so the thread starts only after the mutex, condition variable and flags are
  // built.
  std::thread thread_;
};

TEST(ExactRead, PipeWhoseWriterStaysOpenReturnsWithTheApplication) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::vector<std::byte> bytes = small_package();
  // The whole package is in the pipe before the read, and the write end stays open, so end of
  // stream never comes unless the watchdog closes it.
  write_all(fds[1], bytes);
  Watchdog watchdog(fds[1], std::chrono::seconds(10));
  auto app = Application::read(fds[0]);
  const bool waited_for_the_writer = watchdog.stand_down();
  EXPECT_FALSE(waited_for_the_writer) << "the read waited for the end of the stream";
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
  // When the watchdog fired it has already closed the write end, so closing it here would close it
  // twice.
  if (!waited_for_the_writer) ::close(fds[1]);
}

TEST(ExactRead, BytesAfterThePackageInAPipeAreLeftUnread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::vector<std::byte> bytes = small_package();
  const std::vector<std::byte> tail(100, std::byte{0x5a});
  write_all(fds[1], bytes);
  write_all(fds[1], tail);
  ::close(fds[1]);
  const int rest = ::dup(fds[0]);  // the pipe stays readable after read closes fds[0]
  ASSERT_GE(rest, 0);
  auto app = Application::read(fds[0]);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
  std::vector<std::byte> left(tail.size() + 1);
  // Asks for one byte more than the tail, so any extra byte left in the pipe would show in the
  // count.
  EXPECT_EQ(::read(rest, left.data(), left.size()), static_cast<ssize_t>(tail.size()));
  left.resize(tail.size());
  EXPECT_EQ(left, tail);
  ::close(rest);
}

TEST(ExactRead, BytesAfterThePackageInAFileAreLeftUnread) {
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-segment" : "single segment");
    const Application expected = multi ? multi_segment_application() : small_application();
    const std::vector<std::byte> bytes =
        multi ? multi_segment_package(expected) : tav_fixtures::encode_package(expected);
    const TempFile file(bytes);
    // 512 MiB of trailing (sparse) bytes.
    ASSERT_EQ(::truncate(file.path(), static_cast<off_t>(bytes.size() + (512u << 20))), 0);
    const int fd = file.open();
    ASSERT_GE(fd, 0);
    const int position = ::dup(fd);  // shares the file offset
    auto app = Application::read(fd);
    ASSERT_TRUE(app.has_value()) << app.error().debug();
    EXPECT_EQ(*app, expected);
    // The duplicate's offset must stand exactly at the end of the message.
    EXPECT_EQ(::lseek(position, 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    ::close(position);
  }
}

TEST(ExactRead, StreamArrivingInPiecesReadsTheSame) {
  const Application expected = multi_segment_application();
  const std::vector<std::byte> bytes = multi_segment_package(expected);
  ASSERT_GT(bytes.size(), std::size_t{256} << 10) << "larger than a pipe holds and than one buffer";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // The last piece is `min(1000, remaining)`, so the pieces cover the message exactly.
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
      write_all(fds[1],
                std::span(bytes).subspan(at, std::min<std::size_t>(1000, bytes.size() - at)));
    }
    // The writer stays open until the reader is done.
  });
  // The write end is still open here, so the read can only return by stopping at the message's
  // end.
  auto app = Application::read(fds[0]);
  writer.join();
  ::close(fds[1]);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, expected);
}

// Every initialised byte of every segment of `app`.
std::size_t data_bytes(const Application& app) {
  std::size_t total = 0;
  for (const TileImage& tile : app.tiles) {
    for (const Segment& s : tile.segments) total += s.data.size();
  }
  return total;
}

TEST(ExactRead, SegmentDataViewsTheReadBuffer) {
  const Application expected = multi_segment_application();
  const TempFile file(multi_segment_package(expected));
  auto read = Application::read(file.open());
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  // The application is held in an optional so it can be destroyed with `reset` while its copy
  // lives. `read` is then overwritten so the moved-from result holds nothing either.
  std::optional<Application> app(std::move(*read));
  ASSERT_GT(data_bytes(*app), 0u);
  for (const TileImage& tile : app->tiles) {
    // Empty data views no buffer, so only non-empty segments must share one.
    for (const Segment& s : tile.segments) EXPECT_EQ(s.data.shares_buffer(), !s.data.empty());
  }
  // A copy outlives the application it was copied from, and stays equal.
  const Application copy = *app;
  app.reset();
  read = std::unexpected(PackageError::invalid("gone"));
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(copy.tile_image(expected.tiles[3].physical_tile),
            expected.tile_image(expected.tiles[3].physical_tile));
}

TEST(ExactRead, ReadFromMemoryKeepsNothingOfTheCallersBytes) {
  const Application expected = multi_segment_application();
  std::vector<std::byte> bytes = multi_segment_package(expected);
  // A shift of 1 puts the message one byte off its allocation's alignment.
  for (std::size_t shift : {0, 1}) {
    SCOPED_TRACE(shift);
    std::vector<std::byte> caller(bytes.size() + shift);
    std::copy(bytes.begin(), bytes.end(), caller.begin() + static_cast<std::ptrdiff_t>(shift));
    auto app = Application::read(std::span<const std::byte>(caller).subspan(shift));
    ASSERT_TRUE(app.has_value()) << app.error().debug();
    const auto* begin = reinterpret_cast<const std::uint8_t*>(caller.data());
    const auto* end = begin + caller.size();
    for (const TileImage& tile : app->tiles) {
      for (const Segment& s : tile.segments) {
        // Each non-empty data range must lie wholly before or after the caller's storage.
        EXPECT_TRUE(s.data.empty() || s.data.data() >= end ||
                    s.data.data() + s.data.size() <= begin);
      }
    }
    // The caller's bytes are zeroed and freed, so any view still into them would break the
    // comparison below.
    std::fill(caller.begin(), caller.end(), std::byte{0});
    caller.clear();
    caller.shrink_to_fit();
    EXPECT_EQ(*app, expected);
  }
}

}  // namespace
}  // namespace tav_package
