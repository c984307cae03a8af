// The platform port: the only way tav_driver reaches the kernel driver and
// the card. The Linux implementation is the production path; the emulator
// implements the same port over its model of the card.
//
// Failures follow the system-call convention: -1 (or nullptr from `map`)
// with errno describing the cause.
//
// Threads. A platform serves each card (each descriptor `open` gave, and the
// window mapped on it) from one thread at a time: a device's calls are made
// by whichever thread holds the device, never by two at once, and different
// cards may be driven from different threads at the same time. `now` alone
// may be called from any thread at any time (the trace reads the process
// platform's clock while a card works), and so may served_cards (a listing
// of cards while others work). What is process-wide is safe from
// any thread: process_platform and set_process_platform (an atomic pointer),
// the trace (its clock and recorder lock) and the recorder (every call is
// one step under its lock, so calls from several threads interleave whole).
// A decorator (ForwardingPlatform) keeps the contract of what it wraps and
// adds its own state only under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tav_driver/cards.hpp"

namespace tav_driver {

class Platform {
 public:
  virtual ~Platform() = default;

  [[nodiscard]] virtual int open(const char* path, int flags) = 0;
  // Takes the card's exclusive lock on `fd` without waiting (an flock,
  // LOCK_EX | LOCK_NB): 0, or -1 with errno EWOULDBLOCK while another open
  // description holds it. Closing the last descriptor of an open releases it.
  [[nodiscard]] virtual int lock(int fd) = 0;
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

  // The cards this platform serves itself (an emulated host), in order, each
  // with its holder; nullopt: the host's own device nodes.
  [[nodiscard]] virtual std::optional<std::vector<CardEntry>> served_cards() { return std::nullopt; }
};

// The real system calls and volatile accesses.
Platform& linux_platform();

// The platform `Device::open` uses when none is given: the Linux one unless
// a tool has installed another (the emulator) for the whole process.
Platform& process_platform();
// Installs `platform` (which must outlive every device) as the process
// platform; nullptr restores the Linux one. Either may be called from any
// thread; a device keeps the platform it was opened with.
void set_process_platform(Platform* platform);

}  // namespace tav_driver
