// Exclusive ownership: a card another holds is busy at once, naming the
// holder, with nothing sent to it; a wait sees it freed; a holder's death
// frees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>

#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"

namespace tav_driver {
namespace {

using namespace std::chrono_literals;

// A process holding the flock on `path` until told to let go or killed.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only this process's ends stay open, so the parent closing its end
      // of `release` is seen here.
      ::close(ready[0]);
      ::close(release[1]);
      ::prctl(PR_SET_NAME, "tav-holder");
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      char byte = 0;
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    let_go();
    kill();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // Tells the holder to close and exit (it does so on its own time).
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A regular file standing in for a node: the lock behaves as on a device,
// and everything after it fails (the file answers no request), which is
// enough to tell a busy open from one that got past the lock.
class NodeOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tav-node-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(CONFIG_WINDOW_SIZE)), 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  CardEntry card() const { return CardEntry{"0000:3b:00.0", path_, false, std::nullopt}; }

  std::string path_;
};

TEST_F(NodeOwnership, AHeldCardIsBusyAtOnceNamingItsHolder) {
  Holder holder(path_);
  ASSERT_TRUE(holder.held());
  const auto opened = Device::open(card(), linux_platform(), {});
  ASSERT_FALSE(opened.has_value());
  const DriverError& error = opened.error();
  ASSERT_EQ(error.kind(), DriverError::Kind::Busy) << error.debug();
  ASSERT_TRUE(error.holder().has_value());
  EXPECT_EQ(error.holder()->pid, holder.pid());
  EXPECT_EQ(error.holder()->command, "tav-holder");
  EXPECT_EQ(error.display(), "card 0000:3b:00.0 (" + path_ + ") is in use by process " +
                                 std::to_string(holder.pid()) + " (tav-holder)");
  // Opened by path alone, the node is described when it turns out busy.
  const auto by_path = Device::open(path_, linux_platform());
  ASSERT_FALSE(by_path.has_value());
  EXPECT_EQ(by_path.error().kind(), DriverError::Kind::Busy);
  EXPECT_EQ(by_path.error().identity(), "node-" + path_.substr(path_.rfind('/') + 1));
  EXPECT_EQ(by_path.error().holder(), error.holder());

  // The kernel drops the lock of a holder that dies.
  holder.kill();
  const auto after = Device::open(card(), linux_platform(), {});
  ASSERT_FALSE(after.has_value());  // a file answers no request
  EXPECT_NE(after.error().kind(), DriverError::Kind::Busy) << after.error().debug();
}

TEST_F(NodeOwnership, AWaitingOpenSaysOnceWhoHoldsTheCardAndGoesOnWhenItIsFreed) {
  Holder holder(path_);
  ASSERT_TRUE(holder.held());
  int told = 0;
  Device::OpenOptions options;
  options.wait = 30s;
  options.on_wait = [&](const DriverError& busy) {
    ++told;
    EXPECT_EQ(busy.holder()->pid, holder.pid());
    holder.let_go();
  };
  const auto opened = Device::open(card(), linux_platform(), options);
  EXPECT_EQ(told, 1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().kind(), DriverError::Kind::Busy) << opened.error().debug();
}

TEST_F(NodeOwnership, AWaitEndsBusyAtItsLimitOrStoppedOnRequest) {
  Holder holder(path_);
  ASSERT_TRUE(holder.held());
  Device::OpenOptions options;
  options.wait = 60ms;
  const auto expired = Device::open(card(), linux_platform(), options);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().kind(), DriverError::Kind::Busy);

  std::stop_source stop;
  options.wait = 30s;
  options.stop = stop.get_token();
  options.on_wait = [&](const DriverError&) { stop.request_stop(); };
  const auto stopped = Device::open(card(), linux_platform(), options);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_stopped(stopped.error())) << stopped.error().debug();
}

TEST(EmulatedOwnership, ASecondOpenInTheProcessIsBusyAndSendsNothing) {
  tav_emulator::Card card;
  auto opened = Device::open("/dev/tav0", card);
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  std::optional<Device> first(std::move(*opened));
  const std::size_t traced = card.trace().entries().size();

  const auto second = Device::open("/dev/tav0", card);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DriverError::Kind::Busy);
  EXPECT_EQ(second.error().identity(), "emulated-00");
  ASSERT_TRUE(second.error().holder().has_value());
  EXPECT_EQ(second.error().holder()->pid, ::getpid());
  // Only the second descriptor's open and close reached the card.
  const auto& entries = card.trace().entries();
  ASSERT_EQ(entries.size(), traced + 2);
  EXPECT_EQ(entries[traced].kind, tav_emulator::TraceEntry::Kind::Open);
  EXPECT_EQ(entries[traced + 1].kind, tav_emulator::TraceEntry::Kind::Close);
  ASSERT_TRUE(card.served_cards().has_value());
  EXPECT_TRUE(card.served_cards()->front().holder.has_value());

  first.reset();
  EXPECT_FALSE(card.served_cards()->front().holder.has_value());
  EXPECT_TRUE(Device::open("/dev/tav0", card).has_value());
}

}  // namespace
}  // namespace tav_driver
