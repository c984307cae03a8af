// Recording over the production platform, with a regular file standing in
// for the device node: it maps like the window and refuses every request
// as a file does, and the recording replays to the same answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "run_fixture.hpp"
#include "tav_driver/device.hpp"
#include "tav_record/check.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"

namespace tav_record_test {
namespace {

struct Answers {
  std::string open_error;
  std::uint32_t read_back = 0;
  bool operator==(const Answers&) const = default;
};

// A failed Device::open (the stand-in refuses the attach request), then the
// window stored into and read back directly through the port.
Answers use(tav_driver::Platform& platform, const std::string& node) {
  Answers answers;
  auto device = tav_driver::Device::open(node, platform);
  answers.open_error = device ? "" : device.error().display();
  const int fd = platform.open(node.c_str(), O_RDWR | O_CLOEXEC);
  void* window = platform.map(fd, tav_driver::CONFIG_WINDOW_SIZE);
  if (window == nullptr) return answers;
  auto* reg = static_cast<volatile std::uint32_t*>(window) + 0x3044 / 4;
  platform.store32(reg, 0x800);
  answers.read_back = platform.load32(reg);
  // Only what the card answered is compared; releasing cannot change it.
  (void)platform.unmap(window, tav_driver::CONFIG_WINDOW_SIZE);
  (void)platform.close(fd);
  return answers;
}

TEST(LinuxPlatform, RecordsAndReplaysTheSameWay) {
  const auto node = temporary_path("node");
  {
    const int fd = ::open(node.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tav_driver::CONFIG_WINDOW_SIZE)), 0);
    ::close(fd);
  }
  const auto path = temporary_path("linux.tavrec");
  const Answers plain = use(tav_driver::linux_platform(), node.string());
  Answers recorded;
  {
    tav_record::Recorder recorder(tav_driver::linux_platform(), path.string());
    recorded = use(recorder, node.string());
  }
  EXPECT_EQ(recorded, plain);
  EXPECT_NE(recorded.open_error, "");
  EXPECT_EQ(recorded.read_back, 0x800u);

  auto recording = tav_record::read_recording_file(path.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_EQ(recording->header.device_node, node.string());
  const auto* refused = std::get_if<tav_record::RequestEvent>(&recording->events.at(2));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->result, -1);
  EXPECT_EQ(refused->error, ENOTTY);

  // Checked offline like any other: the host broke no rule.
  const tav_record::CheckResult checked = tav_record::check_recording(*recording);
  EXPECT_FALSE(checked.broken) << checked.broken->reason;
  EXPECT_GT(checked.judged[static_cast<std::size_t>(tav_emulator::Rule::RequestNumber)], 0u);

  std::filesystem::remove(node);  // the replay needs no node
  tav_record::ReplayPlatform replay(std::move(*recording));
  EXPECT_EQ(use(replay, node.string()), plain);
  EXPECT_EQ(replay.divergence(), std::nullopt);
  EXPECT_TRUE(replay.finished());
}

}  // namespace
}  // namespace tav_record_test
