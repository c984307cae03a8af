// The bounded reader against every kind of input a user can name.
#include "tav_os/bounded_read.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory named by process id, so concurrent runs of the binary do not
// share files; TearDown removes it.
class BoundedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bounded_read_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(BoundedRead, FilesAreReadWholeUpToTheirBound) {
  const fs::path empty = dir_ / "empty";
  std::ofstream{empty};
  const fs::path exact = dir_ / "exact";
  std::ofstream(exact) << std::string(1000, 'a');
  // A case succeeds when code and over are both 0, and must then read size bytes; otherwise the
  // error must carry code and report over as its limit.
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t limit;
    std::size_t size;  // read
    int code;          // or refused with
    std::uint64_t over;
  } cases[] = {
      {"empty file", empty, 10, 0, 0, 0},
      {"file of the bound's size", exact, 1000, 1000, 0, 0},
      {"file past the bound", exact, 999, 0, 0, 999},
      {"endless device", "/dev/zero", 1 << 20, 0, 0, 1 << 20},
      {"directory", dir_, 10, 0, EISDIR, 0},
      {"missing file", dir_ / "missing", 10, 0, ENOENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = tav_os::read_file(c.path, c.limit);
    if (c.code == 0 && c.over == 0) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(read->size(), c.size);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().limit, c.over);
    // Every refusal names the path first, followed by a colon and a space.
    EXPECT_TRUE(read.error().display().starts_with(c.path + ": ")) << read.error().display();
  }
}

TEST_F(BoundedRead, AFifoIsReadFromItsWriterAndWaitingForOneHonoursAStop) {
  const fs::path fifo = dir_ / "fifo";
  // 0600 limits the FIFO to this user.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // The delay lets read_file reach the FIFO before any writer has opened it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream(fifo) << "from the writer";
  });
  const auto read = tav_os::read_file(fifo, 100);
  writer.join();
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(std::string(read->begin(), read->end()), "from the writer");

  ::signal(SIGPIPE, SIG_IGN);  // the writer learns of its gone reader by EPIPE
  // 100 pieces of 4096 bytes, 409600 in all, run past the 10000-byte bound; the loop stops once
  // the stream fails.
  std::thread endless([&] {
    std::ofstream out(fifo);
    const std::string piece(4096, 'z');
    for (int i = 0; i < 100 && out; ++i) out << piece;
  });
  // The refusal reports the bound itself as the limit, as the 999-byte case over a 1000-byte file
  // does.
  const auto too_long = tav_os::read_file(fifo, 10000);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().limit, 10000u);
  EXPECT_NE(too_long.error().display().find("more than 10000 bytes"), std::string::npos);
  // The writer sees its reader gone.
  endless.join();

  // No writer ever opens the FIFO, so open_input waits until the stop requested after 50 ms ends
  // it with ECANCELED.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  const auto stopped = tav_os::open_input(fifo, stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, ECANCELED);
}

}  // namespace
