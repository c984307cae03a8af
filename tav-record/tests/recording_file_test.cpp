// The recording file while and after a run: the header and events reach the
// disk as the run goes, the finished file is complete, and "<path>.partial"
// is only ever created: one left behind or held by another recorder is an
// error naming it, and leaves both files as they were.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "run_fixture.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_record/environment.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"

namespace tav_record_test {
namespace {

namespace fs = std::filesystem;
using tav_record::Ending;
using tav_record::Recorder;

// Reads the file in binary mode and returns every byte, so a test can compare it exactly with what
// it wrote before the recorder ran.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes a card with rule checking turned off, so a test can send single requests (a store, a bare
// map) without the full load sequence a runtime would use first.
std::unique_ptr<tav_emulator::Card> lax_card() {
  tav_emulator::Settings settings;
  settings.check_rules = false;
  return tav_emulator::make_card(settings);
}

TEST(RecordingFile, HoldsTheHeaderAndEverythingBeforeAWaitWhileTheRunGoesOn) {
  const fs::path path = temporary_path("live.tavrec");
  const fs::path partial = path.string() + ".partial";
  auto card = lax_card();
  // The third argument is the package digest, which the header stores and which is checked below
  // as 0x77.
  auto recorder = Recorder::open(*card, path.string(), 0x77);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  Recorder& r = **recorder;
  const int fd = r.open("/dev/tav0", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // Before the card is touched: the header alone, naming the device.
    auto seen = tav_record::read_recording_file(partial.string());
    // The partial file can be read while the recorder is still open; with no closing record yet,
    // its ending counts as cut rather than complete.
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(seen->header.device_node, "/dev/tav0");
    EXPECT_EQ(seen->header.package_digest, 0x77u);
    EXPECT_EQ(seen->ending.kind, Ending::Kind::cut);
  }
  void* window = r.map(fd, tav_driver::CONFIG_WINDOW_SIZE);
  ASSERT_NE(window, nullptr);
  // The register at byte offset 0x3030 of the window, taken as word index 0x3030 / 4 of a 32-bit
  // view.
  auto* mark = static_cast<volatile std::uint32_t*>(window) + 0x3030 / 4;
  ASSERT_EQ(r.ioctl(fd, tav_driver::REQUEST_ATTACH, 0), 0);
  r.store32(mark, 1);
  // A wait begins: a read, a clock reading, then the sleep that may never end.
  (void)r.load32(mark);
  (void)r.now();
  // The load, the clock reading and the sleep together form a wait the recorder may fold into one
  // poll, so they need not be on disk yet.
  r.sleep(std::chrono::milliseconds(0));
  {
    auto seen = tav_record::read_recording_file(partial.string());
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(seen->ending.kind, Ending::Kind::cut) << seen->ending.describe();
    // open, map, attach and the store are on disk; the wait may still fold.
    ASSERT_GE(seen->events.size(), 4u);
    // The four events are counted from 0: open, map, attach and the store. The store is a write,
    // which is already on disk although the wait after it is not.
    EXPECT_TRUE(std::holds_alternative<tav_record::WriteEvent>(seen->events[3]));
  }
  // Nothing exists at the final path until finish, and after finish the partial name is gone, as
  // the checks on both sides show.
  EXPECT_FALSE(fs::exists(path));
  r.close(fd);
  r.finish();
  EXPECT_FALSE(fs::exists(partial));
  auto whole = tav_record::read_recording_file(path.string());
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_TRUE(whole->ending.complete()) << whole->ending.describe();
}

TEST(RecordingFile, WritesAWaitThatNeverEndsWithinItsInterval) {
  const fs::path path = temporary_path("hung.tavrec");
  const fs::path partial = path.string() + ".partial";
  auto card = lax_card();
  auto recorder = Recorder::open(*card, path.string());
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  Recorder& r = **recorder;
  const int fd = r.open("/dev/tav0", O_RDWR | O_CLOEXEC);
  void* window = r.map(fd, tav_driver::CONFIG_WINDOW_SIZE);
  ASSERT_NE(window, nullptr);
  auto* mark = static_cast<volatile std::uint32_t*>(window) + 0x3030 / 4;
  // A host polling a register that never changes, for 300 ms of real time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::uint64_t reads = 0;
  // Each pass makes one load, one clock reading and one 50 µs sleep, the pattern the recorder
  // folds into poll events.
  while (std::chrono::steady_clock::now() < until) {
    (void)r.load32(mark);
    (void)r.now();
    r.sleep(std::chrono::microseconds(50));
    ++reads;
  }
  auto seen = tav_record::read_recording_file(partial.string());
  ASSERT_TRUE(seen.has_value()) << seen.error();
  std::uint64_t on_disk = 0;
  std::size_t polls = 0;
  for (const auto& event : seen->events) {
    if (const auto* poll = std::get_if<tav_record::PollEvent>(&event)) {
      on_disk += poll->count;
      ++polls;
    } else if (std::holds_alternative<tav_record::ReadEvent>(event)) {
      ++on_disk;
    }
  }
  // All but the last interval's reads are on disk, folded into few polls.
  EXPECT_GT(on_disk, reads / 4) << reads << " reads, " << on_disk << " on disk";
  // Thousands of reads in at most eight poll events means they were folded rather than written one
  // by one.
  EXPECT_LE(polls, 8u);
  r.close(fd);
}

TEST(RecordingFile, ALeftoverPartialIsAnErrorNamingItAndStaysAsItWas) {
  const fs::path path = temporary_path("left.tavrec");
  const fs::path partial = path.string() + ".partial";
  { std::ofstream(partial) << "a recording killed earlier"; }
  auto card = lax_card();
  auto recorder = Recorder::open(*card, path.string());
  // Recorder::open fails rather than reusing or overwriting a partial file that is already there.
  ASSERT_FALSE(recorder.has_value());
  EXPECT_THAT(recorder.error(), testing::HasSubstr(partial.string()));
  EXPECT_EQ(contents(partial), "a recording killed earlier");
  EXPECT_FALSE(fs::exists(path));
}

TEST(RecordingFile, AHardLinkAtThePartialNameIsNeverWrittenThrough) {
  const fs::path path = temporary_path("linked.tavrec");
  const fs::path victim = temporary_path("victim");
  { std::ofstream(victim) << "precious"; }
  // Makes the partial name a second link to the victim's data, so any write through that name
  // would change the victim.
  ASSERT_EQ(::link(victim.c_str(), (path.string() + ".partial").c_str()), 0);
  auto card = lax_card();
  EXPECT_FALSE(Recorder::open(*card, path.string()).has_value());
  EXPECT_EQ(contents(victim), "precious");
}

TEST(RecordingFile, ASecondRecorderToOnePathIsRefusedAndTheFirstRecordsWhole) {
  const fs::path path = temporary_path("shared.tavrec");
  auto first_card = lax_card();
  auto second_card = lax_card();
  auto first = Recorder::open(*first_card, path.string());
  ASSERT_TRUE(first.has_value()) << first.error();
  // Gives the first recorder an open event, so its finished file can be counted: this open and its
  // close.
  const int fd = (*first)->open("/dev/tav0", O_RDWR | O_CLOEXEC);
  auto second = Recorder::open(*second_card, path.string());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error(), testing::HasSubstr(path.string() + ".partial"));
  (*first)->close(fd);
  // Destroying the Recorder finishes it: the partial becomes the final file, holding two events.
  first->reset();  // finishes the recording
  auto recording = tav_record::read_recording_file(path.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_TRUE(recording->ending.complete()) << recording->ending.describe();
  EXPECT_EQ(recording->events.size(), 2u);
  EXPECT_FALSE(fs::exists(path.string() + ".partial"));
}

TEST(RecordingFile, APathThatCannotBeARecordingIsAnErrorNamingIt) {
  const fs::path dir = temporary_path("a-directory");
  fs::create_directory(dir);
  const fs::path missing = temporary_path("missing") / "run.tavrec";
  auto card = lax_card();
  // Covers a path that is a directory and a path whose parent does not exist. In both cases the
  // error names the path and no partial file is created.
  for (const fs::path& path : {dir, missing}) {
    auto recorder = Recorder::open(*card, path.string());
    ASSERT_FALSE(recorder.has_value()) << path;
    EXPECT_THAT(recorder.error(), testing::HasSubstr(path.string()));
    EXPECT_FALSE(fs::exists(path.string() + ".partial")) << path;
  }
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(RecordingFile, AFifoIsWrittenIntoDirectly) {
  const fs::path fifo = temporary_path("pipe.tavrec");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO blocks until the other end is opened, so the reader runs on its own thread and
  // reads until the recorder's write end closes.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    received = all.str();
  });
  {
    auto card = lax_card();
    auto recorder = Recorder::open(*card, fifo.string());
    ASSERT_TRUE(recorder.has_value()) << recorder.error();
    const int fd = (*recorder)->open("/dev/tav0", O_RDWR | O_CLOEXEC);
    (*recorder)->close(fd);
  }
  reader.join();
  EXPECT_FALSE(fs::exists(fifo.string() + ".partial"));
  struct stat status {};
  // lstat confirms the FIFO itself is still there and was not replaced by a regular file through a
  // rename.
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  const std::vector<std::uint8_t> bytes(received.begin(), received.end());
  auto recording = tav_record::read_recording(bytes);
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_TRUE(recording->ending.complete()) << recording->ending.describe();
  EXPECT_EQ(recording->events.size(), 2u);
}

TEST(RecordingFile, AFileSizeLimitEndsTheRecordingNotTheRunAndLeavesNothing) {
  const fs::path path = temporary_path("limited.tavrec");
  const fs::path partial = path.string() + ".partial";
  // In a child: the limit and the signal it raises must not reach this
  // process.
  const auto child = [&] {
    // Caps each file this process writes at 16384 bytes.
    const rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto card = lax_card();
    auto recorder = Recorder::open(*card, path.string());
    // Separate exit codes show which step failed, since EXPECT_EXIT accepts only 0.
    if (!recorder) std::_Exit(3);
    Recorder& r = **recorder;
    const int fd = r.open("/dev/tav0", O_RDWR | O_CLOEXEC);
    void* window = r.map(fd, tav_driver::CONFIG_WINDOW_SIZE);
    if (window == nullptr) std::_Exit(4);
    auto* mark = static_cast<volatile std::uint32_t*>(window) + 0x3030 / 4;
    // Far more than 16 KiB of events, none folded.
    for (std::uint32_t i = 0; i < 20000; ++i) r.store32(mark + (i % 2), 0);
    const bool writing = r.writing();
    r.close(fd);
    recorder->reset();
    // Exits with 0 only if the recorder stopped writing and left neither a partial nor a final
    // file.
    std::_Exit(!writing && !fs::exists(partial) && !fs::exists(path) ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(PackageDigest, IsTheFilesXxh3AndNeverReadsAStream) {
  const fs::path file = temporary_path("package.tavexe");
  // 3 MiB filled from i * 7 + (i >> 12), so each byte depends on its position and the pattern
  // shifts every 4096 bytes.
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
  { std::ofstream(file, std::ios::binary) << bytes; }
  EXPECT_EQ(tav_record::package_file_digest(file.string()),
            XXH3_64bits(bytes.data(), bytes.size()));
  const fs::path fifo = temporary_path("package.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A stream has no digest, and asking costs no wait and no read: a FIFO
  // with no writer and /dev/zero both return at once.
  for (const std::string& stream :
       {fifo.string(), std::string("/dev/zero"), temporary_path("missing").string(),
        fs::temp_directory_path().string()}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tav_record::package_file_digest(stream), std::nullopt) << stream;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << stream;
  }
}

}  // namespace
}  // namespace tav_record_test
