// The output-path policy against every kind of path a user can name: what was
// there must still be what it was, and the bytes must reach where they were
// sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "tav_os/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using tav_os::AtomicFile;

// Reads the whole file as bytes, so contents can be compared exactly.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OutputPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id so concurrent runs use separate directories; any leftover from an
    // earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("output_path_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Nothing but `names` is left in the directory.
  void expect_only(std::initializer_list<std::string> names) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
    // Both lists are sorted because directory_iterator gives no order.
    std::sort(left.begin(), left.end());
    std::vector<std::string> want(names);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
  }
  fs::path dir_;
};

TEST_F(OutputPath, ReplacedFileKeepsItsModeAndALinkLeadsToItsTarget) {
  const fs::path file = dir_ / "private.json";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The link is relative, so it resolves against dir_ and leads to private.json.
  fs::create_symlink("private.json", dir_ / "link.json");

  ASSERT_TRUE(tav_os::write_file_atomically((dir_ / "link.json").string(), "new").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(slurp(file), "new");
  // The replacement keeps the old file's owner-only mode rather than a mode of its own.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  expect_only({"private.json", "link.json"});
}

TEST_F(OutputPath, PathsThatCannotBeWrittenAreRefusedBeforeAnythingIsCreated) {
  fs::create_directory(dir_ / "sub");
  // Two links that name each other: resolving either one ends in ELOOP.
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  struct Case {
    const char* name;
    fs::path path;
    int code;
    const char* says;
  } cases[] = {
      {"a directory", dir_ / "sub", EISDIR, "Is a directory"},
      {"a missing parent", dir_ / "missing" / "out.json", ENOENT, "no such directory"},
      {"a link loop", dir_ / "loop-a", ELOOP, "symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // check_output_path refuses each path on its own, before the write is tried.
    EXPECT_FALSE(tav_os::check_output_path(c.path.string()).has_value());
    const auto written = tav_os::write_file_atomically(c.path.string(), "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_NE(written.error().display().find(c.path.string()), std::string::npos);
    // Each error message holds both the path and a phrase giving the reason.
    EXPECT_NE(written.error().display().find(c.says), std::string::npos) << written.error().display();
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  // The directory still stands, and no temporary file was created for any case.
  expect_only({"sub", "loop-a", "loop-b"});
}

TEST_F(OutputPath, DevicesAreWrittenIntoAndStayDevices) {
  // /dev/full: the write's error is the device's, and the node stays.
  const auto full = tav_os::write_file_atomically("/dev/full", std::string(100000, 'x'));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code, ENOSPC);
  EXPECT_TRUE(fs::is_character_file("/dev/full"));

  fs::create_symlink("/dev/null", dir_ / "null-link");
  auto file = AtomicFile::create((dir_ / "null-link").string());
  ASSERT_TRUE(file.has_value());
  // Through the link the target is a character device, which the test expects direct() to report.
  EXPECT_TRUE(file->direct());
  ASSERT_TRUE(file->append("gone").has_value());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "null-link"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // No temporary file appears in dir_, since the link's target was written into.
  expect_only({"null-link"});
}

TEST_F(OutputPath, AFifoGetsTheBytesAndAWriterWithoutReaderHonoursAStop) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening the FIFO for reading blocks until a writer opens it, so the read runs on its own
  // thread while the write proceeds.
  std::thread reader([&] { received = slurp(fifo); });
  ASSERT_TRUE(tav_os::write_file_atomically(fifo.string(), "through the fifo").has_value());
  reader.join();
  EXPECT_EQ(received, "through the fifo");
  EXPECT_TRUE(fs::is_fifo(fifo));

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  AtomicFile::Options stoppable;
  stoppable.stop = stop.get_token();
  // With no reader, creating the FIFO output waits until the stop after 50 ms ends it with
  // ECANCELED.
  const auto waited = AtomicFile::create(fifo.string(), stoppable);
  stopper.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, ECANCELED);
  expect_only({"fifo"});
}

TEST_F(OutputPath, ALinkToThisProcessesDescriptorReachesThePipe) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // /proc/self/fd names this process's descriptors, so the link leads to the pipe's write end.
  fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_fds[1]), dir_ / "stdout-like");
  ASSERT_TRUE(tav_os::write_file_atomically((dir_ / "stdout-like").string(), "piped").has_value());
  ::close(pipe_fds[1]);
  // Zeroed, so the five bytes read are followed by a terminator for the string comparison.
  char buffer[16] = {};
  EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer), "piped");
  ::close(pipe_fds[0]);
  expect_only({"stdout-like"});
}

TEST_F(OutputPath, ANamedTemporaryIsNeverAdoptedEvenAsAHardLink) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "victim";
  // The hard link gives the temporary name rec.partial to victim's data, so writing through it
  // would change victim.
  fs::create_hard_link(victim, dir_ / "rec.partial");
  AtomicFile::Options named;
  named.temporary_suffix = ".partial";
  const auto file = AtomicFile::create((dir_ / "rec").string(), named);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, EEXIST);
  // Creation fails with EEXIST and names the existing temporary, and victim keeps its contents.
  EXPECT_NE(file.error().display().find("rec.partial exists"), std::string::npos);
  EXPECT_EQ(slurp(victim), "victim");
  expect_only({"victim", "rec.partial"});
}

TEST_F(OutputPath, AnotherUsersLinkInAStickyDirectoryIsNotFollowed) {
  // Changing a link's owner to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
  const fs::path sticky = dir_ / "tmp";
  fs::create_directory(sticky);
  // 01777 makes the directory writable by all with the sticky bit set, as a shared temporary
  // directory is.
  fs::permissions(sticky, static_cast<fs::perms>(01777));
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "victim";
  const fs::path link = sticky / "trace.json";
  fs::create_symlink(victim, link);
  // Uid and gid 65534 make the link belong to a user other than root, who runs the test.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const auto written = tav_os::write_file_atomically(link.string(), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().display().find("refusing to follow"), std::string::npos);
  // The victim is unchanged and the link stays in place.
  EXPECT_EQ(slurp(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
