// A wait's polls fold into one event however long the wait, and replay to
// the same reads and clock decisions.
#include <gtest/gtest.h>

#include "polled_card.hpp"
#include "run_fixture.hpp"
#include "tav_driver/device.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"

namespace tav_record_test {
namespace {

// HSP register B reads 1 for `busy` reads, then 0; the clock moves 1 ms
// per reading.
PolledCard slow_card(int busy) { return PolledCard(busy, std::chrono::milliseconds(1)); }

std::string wait(tav_driver::Platform& platform, std::chrono::milliseconds limit) {
  auto device = tav_driver::Device::open("/dev/tav0", platform);
  if (!device) return device.error().display();
  auto waited = device->wait_mark(0x3030, 0, limit);
  return waited ? "" : waited.error().display();
}

TEST(PollFolding, ALongWaitIsOneEventAndReplaysAlike) {
  struct Case {
    int busy;
    std::chrono::milliseconds limit;
  };
  // Done within the limit, and timed out.
  for (const Case c : {Case{1000, std::chrono::milliseconds(10'000)},
                       Case{1000, std::chrono::milliseconds(200)}}) {
    const auto path = temporary_path("poll.tavrec");
    PolledCard card = slow_card(c.busy);
    std::string result;
    {
      tav_record::Recorder recorder(card, path.string());
      result = wait(recorder, c.limit);
    }
    auto recording = tav_record::read_recording_file(path.string());
    ASSERT_TRUE(recording.has_value()) << recording.error();
    const auto polls = std::ranges::count_if(recording->events, [](const auto& e) {
      return std::holds_alternative<tav_record::PollEvent>(e);
    });
    EXPECT_EQ(polls, 1) << c.limit.count();
    EXPECT_LT(recording->events.size(), 20u) << c.limit.count();

    tav_record::ReplayPlatform replay(std::move(*recording));
    EXPECT_EQ(wait(replay, c.limit), result) << c.limit.count();
    EXPECT_EQ(replay.divergence(), std::nullopt);
    EXPECT_TRUE(replay.finished());
  }
}

}  // namespace
}  // namespace tav_record_test

namespace tav_record_test {
namespace {

// A run longer than one chunk reads back whole and in order, including the
// reads folded across a chunk's end.
TEST(Chunks, ARunOfManyChunksReadsBackInOrder) {
  const auto path = temporary_path("chunks.tavrec");
  PolledCard card = slow_card(0);
  constexpr std::uint32_t STORES = 10'000;
  {
    tav_record::Recorder recorder(card, path.string());
    const int fd = recorder.open("/dev/tav0", 0);
    auto* window = static_cast<volatile std::uint32_t*>(recorder.map(fd, 0x80000));
    for (std::uint32_t i = 0; i < STORES; ++i) {
      recorder.store32(window + 0x100, i);
      recorder.load32(window + 0x104);
      recorder.now();
      recorder.sleep(std::chrono::nanoseconds(5));
    }
    recorder.unmap(const_cast<std::uint32_t*>(window), 0x80000);
    recorder.close(fd);
  }
  auto recording = tav_record::read_recording_file(path.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  ASSERT_EQ(recording->events.size(), 2 + 4 * STORES + 2);
  for (std::uint32_t i = 0; i < STORES; ++i) {
    const auto* write = std::get_if<tav_record::WriteEvent>(&recording->events[2 + 4 * i]);
    ASSERT_NE(write, nullptr) << i;
    EXPECT_EQ(write->value, i);
  }
}

}  // namespace
}  // namespace tav_record_test
