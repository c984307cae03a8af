// A platform that passes every call to another one: the base of decorators
// (the recorder, test platforms that bend one call), which override only
// the calls they change and reach the wrapped platform through inner().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tav_driver/platform.hpp"

namespace tav_driver {

// Holds a reference: `inner` must outlive the decorator. Adds no state and
// no locking of its own, so it keeps the thread contract of `inner`.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

  int open(const char* path, int flags) override { return inner_.open(path, flags); }
  int lock(int fd) override { return inner_.lock(fd); }
  void* map(int fd, std::size_t length) override { return inner_.map(fd, length); }
  int unmap(void* address, std::size_t length) override { return inner_.unmap(address, length); }
  int close(int fd) override { return inner_.close(fd); }
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    return inner_.ioctl(fd, request, argument);
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    return inner_.load32(address);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    inner_.store32(address, value);
  }
  std::chrono::nanoseconds now() override { return inner_.now(); }
  void sleep(std::chrono::nanoseconds duration) override { inner_.sleep(duration); }
  std::optional<std::vector<CardEntry>> served_cards() override { return inner_.served_cards(); }

 protected:
  // The wrapped platform.
  Platform& inner() const { return inner_; }

 private:
  Platform& inner_;
};

}  // namespace tav_driver
