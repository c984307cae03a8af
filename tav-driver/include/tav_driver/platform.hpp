// The platform port: the only way tav_driver reaches the kernel driver and
// the card. The Linux implementation is the production path; the emulator
// implements the same port over its model of the card.
//
// Failures follow the system-call convention: -1 (or nullptr from `map`)
// with errno describing the cause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tav_driver {

class Platform {
 public:
  virtual ~Platform() = default;

  [[nodiscard]] virtual int open(const char* path, int flags) = 0;
  // Maps `length` bytes of the device at offset 0, shared and read-write.
  [[nodiscard]] virtual void* map(int fd, std::size_t length) = 0;
  [[nodiscard]] virtual int unmap(void* address, std::size_t length) = 0;
  [[nodiscard]] virtual int close(int fd) = 0;
  [[nodiscard]] virtual int ioctl(int fd, unsigned long request, std::uintptr_t argument) = 0;

  // One aligned 32-bit access to the mapped window.
  virtual std::uint32_t load32(const volatile std::uint32_t* address) = 0;
  virtual void store32(volatile std::uint32_t* address, std::uint32_t value) = 0;

  // Monotonic time since an arbitrary origin, and sleeping.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The real system calls and volatile accesses.
Platform& linux_platform();

// The platform `Device::open` uses when none is given: the Linux one unless
// a tool has installed another (the emulator) for the whole process.
Platform& process_platform();
// Installs `platform` (which must outlive every device) as the process
// platform; nullptr restores the Linux one.
void set_process_platform(Platform* platform);

}  // namespace tav_driver
