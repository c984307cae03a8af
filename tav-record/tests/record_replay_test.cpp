// A recorded reattach run reads back whole, replays to the same outputs and
// spans, and a host that departs from it is named at its first difference.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "run_fixture.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"

namespace tav_record_test {
namespace {

using tav_record::Event;

template <class T>
std::size_t count(const tav_record::Recording& recording) {
  return static_cast<std::size_t>(std::ranges::count_if(
      recording.events, [](const Event& e) { return std::holds_alternative<T>(e); }));
}

struct Recorded {
  RunResult run;
  tav_record::Recording recording;
};

Recorded record(const RunChanges& changes = {}) {
  const auto path = temporary_path("run.tavrec");
  auto emulated = card();
  RunResult run;
  {
    tav_record::Recorder recorder(*emulated, path.string(), 0x1234);
    run = reattach_run(recorder, changes);
    EXPECT_TRUE(recorder.writing());
  }
  auto recording = tav_record::read_recording_file(path.string());
  EXPECT_TRUE(recording.has_value()) << recording.error();
  return {std::move(run), recording ? std::move(*recording) : tav_record::Recording{}};
}

TEST(Recording, OfTheReattachRunReadsBackWhole) {
  const Recorded recorded = record();
  ASSERT_EQ(recorded.run.error, "");
  const tav_record::Recording& r = recorded.recording;
  EXPECT_TRUE(r.ending.complete()) << r.ending.describe();
  EXPECT_EQ(r.header.device_node, "/dev/tav0");
  EXPECT_EQ(r.header.package_digest, 0x1234u);
  EXPECT_FALSE(r.header.runtime_version.empty());
  ASSERT_FALSE(r.events.empty());
  EXPECT_TRUE(std::holds_alternative<tav_record::OpenEvent>(r.events.front()));
  EXPECT_TRUE(std::holds_alternative<tav_record::CloseEvent>(r.events.back()));
  // One slot-table digest and 64 slot digests for the one batch, more for
  // the session's pages; the card's outputs come back as page writes.
  EXPECT_GE(count<tav_record::DigestEvent>(r), 65u);
  EXPECT_GE(count<tav_record::PageWriteEvent>(r), 3u);
  EXPECT_GE(count<tav_record::RequestEvent>(r), 10u);
}

TEST(Recording, ChangesNothingTheHostSees) {
  auto plain_card = card();
  const RunResult plain = reattach_run(*plain_card);
  const Recorded recorded = record();
  EXPECT_EQ(recorded.run.error, plain.error);
  EXPECT_EQ(recorded.run.outputs, plain.outputs);
  EXPECT_EQ(recorded.run.spans, plain.spans);
}

// A host speaking to the card through a recorder request by request: one
// handle, attached and given its ID, on a card that checks no rules.
class RawHost {
 public:
  explicit RawHost(const std::filesystem::path& path) : recorder_(*card_, path.string()) {
    fd_ = recorder_.open("/dev/tav0", O_RDWR | O_CLOEXEC);
    window_ = recorder_.map(fd_, tav_driver::CONFIG_WINDOW_SIZE);
    ready_ = window_ != nullptr && recorder_.ioctl(fd_, tav_driver::REQUEST_ATTACH, 0) == 0 &&
             recorder_.ioctl(fd_, tav_driver::REQUEST_SET_ID, 0) == 0;
  }
  bool ready() const { return ready_; }
  int attach(std::uint32_t slot, void* buffer, std::size_t size) {
    tav_driver::AttachBufferData record{slot, static_cast<std::uint32_t>(size),
                                        reinterpret_cast<std::uintptr_t>(buffer)};
    return recorder_.ioctl(fd_, tav_driver::REQUEST_ATTACH_BUFFER,
                           reinterpret_cast<std::uintptr_t>(&record));
  }
  // An acknowledgement on 0x3030 (the card may read every attached buffer),
  // and the read that sees it answered.
  void signal() { recorder_.store32(mark(), 1); }
  void await() { (void)recorder_.load32(mark()); }
  // Unmaps, closes and puts the recording in place.
  void finish() {
    recorder_.unmap(window_, tav_driver::CONFIG_WINDOW_SIZE);
    recorder_.close(fd_);
    recorder_.finish();
  }

 private:
  volatile std::uint32_t* mark() { return static_cast<volatile std::uint32_t*>(window_) + 0x3030 / 4; }

  std::unique_ptr<tav_emulator::Card> card_ = [] {
    tav_emulator::Settings settings;
    settings.check_rules = false;
    return tav_emulator::make_card(settings);
  }();
  tav_record::Recorder recorder_;
  int fd_ = -1;
  void* window_ = nullptr;
  bool ready_ = false;
};

TEST(Recording, LeavesUnreadABufferTheHostGaveBackWhileAttached) {
  // A host that unmaps a buffer the card still has: the card would read
  // what is there now; the recorder must not read memory that is gone.
  const auto path = temporary_path("gone.tavrec");
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  RawHost host(path);
  ASSERT_TRUE(host.ready());
  void* buffer = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(buffer, MAP_FAILED);
  ASSERT_EQ(host.attach(5, buffer, page), 0);
  host.signal();  // read while it is there
  ASSERT_EQ(::munmap(buffer, page), 0);
  host.signal();  // gone, still attached
  host.await();
  host.finish();

  auto recording = tav_record::read_recording_file(path.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  std::vector<std::size_t> digests_after_store;
  for (const Event& event : recording->events) {
    if (std::holds_alternative<tav_record::WriteEvent>(event)) {
      digests_after_store.push_back(0);
    } else if (std::holds_alternative<tav_record::DigestEvent>(event) &&
               !digests_after_store.empty()) {
      ++digests_after_store.back();
    }
  }
  EXPECT_EQ(digests_after_store, (std::vector<std::size_t>{1, 0}));
}

#if defined(__SANITIZE_ADDRESS__)
TEST(Recording, LeavesUnreadAHeapBufferTheHostFreedWhileAttached) {
  // Freed heap memory stays mapped; the sanitizer knows it is gone, and a
  // read by the recorder would be reported as the host's bug.
  RawHost host(temporary_path("freed.tavrec"));
  ASSERT_TRUE(host.ready());
  auto buffer = std::make_unique<std::uint8_t[]>(4096);
  ASSERT_EQ(host.attach(5, buffer.get(), 4096), 0);
  buffer.reset();
  host.signal();
  host.await();
  host.finish();
}
#endif

TEST(Replay, GivesTheSameOutputsAndSpans) {
  const Recorded recorded = record();
  ASSERT_EQ(recorded.run.error, "");
  ASSERT_EQ(recorded.run.outputs.size(), 3u);
  tav_record::ReplayPlatform replay(recorded.recording);
  const RunResult replayed = reattach_run(replay);
  EXPECT_EQ(replay.divergence(), std::nullopt);
  EXPECT_EQ(replayed.error, "");
  EXPECT_EQ(replayed.outputs, recorded.run.outputs);
  EXPECT_EQ(replayed.spans, recorded.run.spans);
  EXPECT_TRUE(replay.finished());
}

std::size_t first_index(const tav_record::Recording& r, const std::function<bool(const Event&)>& f) {
  const auto it = std::ranges::find_if(r.events, f);
  return static_cast<std::size_t>(it - r.events.begin());
}

TEST(Replay, NamesTheFirstDifferenceOfAChangedHost) {
  const Recorded recorded = record();
  const auto& r = recorded.recording;
  const std::size_t final_mark = first_index(r, [](const Event& e) {
    const auto* w = std::get_if<tav_record::WriteEvent>(&e);
    return w != nullptr && w->offset == 0x302c && w->value == 23;
  });
  struct Case {
    const char* what;
    RunChanges changes;
    std::string prefix;
  };
  const Case cases[] = {
      {"final mark", RunChanges{24, 0},
       fmt::format("event {}: recorded store 0x302c = 23, host store 0x302c = 24", final_mark)},
      {"input bytes", RunChanges{23, 7}, ""},
  };
  for (const Case& c : cases) {
    tav_record::ReplayPlatform replay(r);
    const RunResult replayed = reattach_run(replay, c.changes);
    ASSERT_TRUE(replay.divergence().has_value()) << c.what;
    if (c.prefix.empty()) {
      // Changed inputs show first in a digest of the pages the card is given.
      ASSERT_LT(replay.position(), r.events.size());
      EXPECT_TRUE(std::holds_alternative<tav_record::DigestEvent>(r.events[replay.position()]));
      EXPECT_THAT(*replay.divergence(),
                  testing::StartsWith(fmt::format("event {}: recorded buffer ", replay.position())));
      EXPECT_THAT(*replay.divergence(), testing::HasSubstr(", host showed buffer "));
    } else {
      EXPECT_THAT(*replay.divergence(), testing::StartsWith(c.prefix)) << c.what;
    }
    EXPECT_NE(replayed.error, "") << c.what;
  }
}

}  // namespace
}  // namespace tav_record_test
