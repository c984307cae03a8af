// Device::open on the production platform: the failures this machine can
// produce without a card, and that each leaves no descriptor or mapping
// behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulated_device.hpp"
#include "tav_driver/device.hpp"

namespace tav_driver {
namespace {

namespace fs = std::filesystem;

// Descriptors of this process that refer to `path`.
std::vector<std::string> descriptors_on(const fs::path& path) {
  std::vector<std::string> found;
  const fs::path target = fs::weakly_canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path link = fs::read_symlink(entry.path(), error);
    if (!error && link == target) found.push_back(entry.path().filename().string());
  }
  return found;
}

// Lines of /proc/self/maps that map `path`.
std::vector<std::string> mappings_of(const fs::path& path) {
  std::vector<std::string> found;
  const std::string target = fs::weakly_canonical(path).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= target.size() &&
        line.compare(line.size() - target.size(), target.size(), target) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// A 512 KiB regular file: it maps like the window but answers no request.
class RegularFileNode : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tav-device-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(CONFIG_WINDOW_SIZE)), 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  fs::path path_;
};

TEST(LinuxOpen, MissingNodeIsOpenErrorWithNotFound) {
  const std::expected<Device, DriverError> opened =
      Device::open("/nonexistent/tav-device-node", linux_platform());
  ASSERT_FALSE(opened);
  const DriverError& error = opened.error();
  EXPECT_EQ(error.kind(), DriverError::Kind::Io);
  EXPECT_EQ(error.os_error(), ENOENT);
  EXPECT_EQ(error.display(), "open TAV device: No such file or directory (os error 2)");
  EXPECT_EQ(error.debug(),
            "Io { operation: \"open TAV device\", source: Os { code: 2, kind: NotFound, message: "
            "\"No such file or directory\" } }");
}

// Records the descriptor the device opened; /dev/null is open elsewhere in
// the process too, so the check is on that descriptor, not on every one.
struct RecordingPlatform : ForwardingPlatform {
  using ForwardingPlatform::ForwardingPlatform;
  int open(const char* path, int flags) override {
    opened = inner().open(path, flags);
    return opened;
  }
  int close(int fd) override {
    closed.push_back(fd);
    return inner().close(fd);
  }
  int opened = -1;
  std::vector<int> closed;
};

bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(LinuxOpen, NodeThatCannotBeMappedReportsTheMappingsErrorAndClosesIt) {
  const std::vector<std::string> before = descriptors_on("/dev/null");
  RecordingPlatform platform(linux_platform());
  const std::expected<Device, DriverError> opened = Device::open("/dev/null", platform);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(opened.error().operation(), "map configuration BAR");
  EXPECT_EQ(opened.error().os_error(), ENODEV) << opened.error().display();
  ASSERT_GE(platform.opened, 0);
  EXPECT_EQ(platform.closed, std::vector<int>{platform.opened});
  EXPECT_FALSE(descriptor_open(platform.opened));
  EXPECT_EQ(descriptors_on("/dev/null"), before);
  EXPECT_TRUE(mappings_of("/dev/null").empty());
}

// The close after a failed mapping may itself set errno (EINTR, EIO); the
// error must still name the mapping's cause.
TEST(LinuxOpen, MappingErrorSurvivesACloseThatSetsErrno) {
  struct CloseClobbersErrno : RecordingPlatform {
    using RecordingPlatform::RecordingPlatform;
    int close(int fd) override {
      const int result = RecordingPlatform::close(fd);
      errno = EIO;
      return result;
    }
  } platform(linux_platform());

  const std::expected<Device, DriverError> opened = Device::open("/dev/null", platform);
  ASSERT_FALSE(opened);
  EXPECT_EQ(platform.closed.size(), 1u);
  EXPECT_EQ(opened.error().display(), "map configuration BAR: No such device (os error 19)");
  EXPECT_FALSE(descriptor_open(platform.opened));
}

TEST_F(RegularFileNode, MapsButRefusesAttachAndReleasesBoth) {
  const std::expected<Device, DriverError> opened = Device::open(path_.string(), linux_platform());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().operation(), "attach TAV");
  EXPECT_EQ(opened.error().os_error(), ENOTTY);
  EXPECT_EQ(opened.error().display(), "attach TAV: Inappropriate ioctl for device (os error 25)");
  EXPECT_TRUE(descriptors_on(path_).empty());
  EXPECT_TRUE(mappings_of(path_).empty());
}

// The helpers above must see a live descriptor and mapping, or the checks
// after a failed open prove nothing.
TEST_F(RegularFileNode, LeakChecksSeeALiveDescriptorAndMapping) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* window = ::mmap(nullptr, CONFIG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(window, MAP_FAILED);
  EXPECT_EQ(descriptors_on(path_).size(), 1u);
  EXPECT_EQ(mappings_of(path_).size(), 1u);
  ::munmap(window, CONFIG_WINDOW_SIZE);
  ::close(fd);
  EXPECT_TRUE(descriptors_on(path_).empty());
  EXPECT_TRUE(mappings_of(path_).empty());
}

}  // namespace
}  // namespace tav_driver
