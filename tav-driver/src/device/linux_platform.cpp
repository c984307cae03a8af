// The production platform: the real system calls and volatile window accesses.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "tav_driver/platform.hpp"
#include "tav_os/retry.hpp"

namespace tav_driver {
namespace {

class LinuxPlatform final : public Platform {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }

  // The lock is exclusive and non-blocking, so a lock held elsewhere fails at once with
  // EWOULDBLOCK instead of waiting. An EINTR is retried.
  int lock(int fd) override {
    return tav_os::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  }

  // The mapping is shared with the fd. MAP_FAILED becomes nullptr, and errno is left as mmap set
  // it.
  void* map(int fd, std::size_t length) override {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : address;
  }

  int unmap(void* address, std::size_t length) override { return ::munmap(address, length); }
  int close(int fd) override { return ::close(fd); }

  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    return ::ioctl(fd, request, argument);
  }

  std::uint32_t load32(const volatile std::uint32_t* address) override { return *address; }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override { *address = value; }

  // CLOCK_MONOTONIC keeps deadlines unaffected by wall-clock changes. The result of clock_gettime
  // is not checked.
  std::chrono::nanoseconds now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  void sleep(std::chrono::nanoseconds duration) override {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    // The duration is split into seconds and remainder, so 1'500'000'000 ns becomes {1,
    // 500'000'000}.
    timespec ts{static_cast<time_t>(duration.count() / 1'000'000'000),
                static_cast<long>(duration.count() % 1'000'000'000)};
    // An interrupted sleep goes on for the time it had left.
    (void)tav_os::retry_eintr([&] { return ::nanosleep(&ts, &ts); });
  }
};

}  // namespace

Platform& linux_platform() {
  // A single instance is built on the first call and shared for the rest of the process.
  static LinuxPlatform platform;
  return platform;
}

}  // namespace tav_driver
