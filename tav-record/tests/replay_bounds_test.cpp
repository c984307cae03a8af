// The replaying card's costs and endings: a recorded wait replays in a few
// reads whatever its count and however the recorded clock moved, and a host
// that leaves the recording ends at once with the event that differed, not
// after its waits' limits.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "polled_card.hpp"
#include "run_fixture.hpp"
#include "tav_driver/device.hpp"
#include "tav_driver/forwarding_platform.hpp"
#include "tav_driver/platform.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"

namespace tav_record_test {
namespace {

using tav_record::Event;
using tav_record::PollEvent;

// Register reads give 1 for `busy` reads, then 0; the clock never moves.
PolledCard frozen_card(int busy) {
  return PolledCard(busy, std::chrono::nanoseconds(0), std::chrono::nanoseconds(1000));
}

// Forwards to a platform and counts the host's register reads and clock
// readings: the work a replayed wait costs.
class Counting final : public tav_driver::ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    ++reads;
    return ForwardingPlatform::load32(address);
  }
  std::chrono::nanoseconds now() override {
    ++readings;
    return ForwardingPlatform::now();
  }

  std::uint64_t reads = 0;
  std::uint64_t readings = 0;
};

std::string wait(tav_driver::Platform& platform, std::chrono::milliseconds limit) {
  auto device = tav_driver::Device::open("/dev/tav0", platform);
  if (!device) return device.error().display();
  auto waited = device->wait_mark(0x3030, 0, limit);
  return waited ? "" : waited.error().display();
}

// A short wait on `card`, recorded, with its one poll event.
tav_record::Recording recorded_wait(tav_driver::Platform& card, std::chrono::milliseconds limit) {
  const auto path = temporary_path("wait.tavrec");
  {
    tav_record::Recorder recorder(card, path.string());
    (void)wait(recorder, limit);
  }
  auto recording = tav_record::read_recording_file(path.string());
  EXPECT_TRUE(recording.has_value()) << recording.error();
  return recording ? std::move(*recording) : tav_record::Recording{};
}

PollEvent* the_poll(tav_record::Recording& recording) {
  for (Event& event : recording.events) {
    if (auto* poll = std::get_if<PollEvent>(&event)) return poll;
  }
  return nullptr;
}

TEST(ReplayBounds, AWaitOfAnyCountReplaysInAFewReads) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    std::int64_t first_now;
    std::int64_t last_now;
  };
  // A frozen clock (the host never times out and would read the full count),
  // and a span whose length does not fit a signed 64-bit number.
  const Case cases[] = {
      {"frozen clock", 1000, 1000},
      {"span from the lowest time", MIN, 1000},
  };
  for (const Case& c : cases) {
    PolledCard card = frozen_card(5);
    tav_record::Recording recording = recorded_wait(card, std::chrono::milliseconds(10'000));
    PollEvent* poll = the_poll(recording);
    ASSERT_NE(poll, nullptr) << c.what;
    poll->count = std::numeric_limits<std::uint32_t>::max();
    poll->first_now = c.first_now;
    poll->last_now = c.last_now;

    tav_record::ReplayPlatform replay(std::move(recording));
    Counting counted(replay);
    // The recorded host saw every reading before its limit; only a host
    // whose clock is frozen or runs backwards could see this long a wait.
    const std::string result = wait(counted, std::chrono::milliseconds(10'000));
    EXPECT_EQ(replay.divergence(), std::nullopt) << c.what;
    EXPECT_TRUE(replay.finished()) << c.what;
    EXPECT_EQ(result, "") << c.what;
    EXPECT_LE(counted.reads, 4u) << c.what;
    EXPECT_LE(counted.readings, 6u) << c.what;
  }
}

TEST(ReplayBounds, AWaitThatTimedOutTimesOutAtTheSameReading) {
  // A card busy for good: the recorded wait ends on its limit, and its
  // replay ends the same way, on the last reading of the poll.
  PolledCard card(PolledCard::ALWAYS, std::chrono::milliseconds(1));
  tav_record::Recording recording = recorded_wait(card, std::chrono::milliseconds(500));
  ASSERT_NE(the_poll(recording), nullptr);
  ASSERT_GT(the_poll(recording)->count, 100u);

  tav_record::ReplayPlatform replay(std::move(recording));
  Counting counted(replay);
  const std::string result = wait(counted, std::chrono::milliseconds(500));
  EXPECT_THAT(result, testing::HasSubstr("timeout"));
  EXPECT_EQ(replay.divergence(), std::nullopt);
  EXPECT_TRUE(replay.finished());
  EXPECT_LE(counted.reads, 3u);
}

TEST(ReplayBounds, ADivergenceShowsTheRecordingsControlBytesEscaped) {
  PolledCard card = frozen_card(1);
  tav_record::Recording recording = recorded_wait(card, std::chrono::milliseconds(10));
  ASSERT_FALSE(recording.events.empty());
  auto* open = std::get_if<tav_record::OpenEvent>(&recording.events[0]);
  ASSERT_NE(open, nullptr);
  open->path = "/dev/tav0\x1b]0;owned\x07";
  tav_record::ReplayPlatform replay(std::move(recording));
  (void)wait(replay, std::chrono::milliseconds(10));
  ASSERT_TRUE(replay.divergence().has_value());
  EXPECT_THAT(*replay.divergence(),
              testing::StartsWith("event 0: recorded open /dev/tav0\\x1b]0;owned\\x07, host open "));
  EXPECT_EQ(replay.divergence()->find('\x1b'), std::string::npos);
}

// Installs a platform as the process's for the scope.
class Installed {
 public:
  explicit Installed(tav_driver::Platform& platform) { tav_driver::set_process_platform(&platform); }
  ~Installed() { tav_driver::set_process_platform(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

TEST(ReplayBounds, AHostThatLeavesTheRecordingEndsAtOnceNamingTheEvent) {
  const auto path = temporary_path("run.tavrec");
  {
    auto emulated = card();
    tav_record::Recorder recorder(*emulated, path.string());
    ASSERT_EQ(reattach_run(recorder).error, "");
  }
  auto recording = tav_record::read_recording_file(path.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  std::size_t final_mark = 0;
  for (std::size_t i = 0; i < recording->events.size() && final_mark == 0; ++i) {
    const auto* write = std::get_if<tav_record::WriteEvent>(&recording->events[i]);
    if (write != nullptr && write->offset == 0x302c && write->value == 23) final_mark = i;
  }
  ASSERT_NE(final_mark, 0u);

  tav_record::ReplayPlatform replay(std::move(*recording));
  Counting counted(replay);
  EXPECT_EQ(tav_record::process_replay_divergence(), std::nullopt);
  {
    Installed installed(replay);
    EXPECT_EQ(tav_record::process_replay_divergence(), std::nullopt);
    const RunResult replayed = reattach_run(counted, RunChanges{24, 0});
    EXPECT_NE(replayed.error, "");
    const auto divergence = tav_record::process_replay_divergence();
    ASSERT_TRUE(divergence.has_value()) << replayed.error;
    EXPECT_THAT(*divergence,
                testing::StartsWith(fmt::format(
                    "event {}: recorded store 0x302c = 23, host store 0x302c = 24", final_mark)));
  }
  EXPECT_EQ(tav_record::process_replay_divergence(), std::nullopt);
  // The wait after the departing store saw the faulted card's clock pass
  // its limit at its first readings, and the run ended instead of reading
  // on until the limit.
  EXPECT_LT(counted.reads, 200u);
}

}  // namespace
}  // namespace tav_record_test
