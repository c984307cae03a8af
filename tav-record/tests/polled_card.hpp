// A card for tests of waits: it accepts every request, its register reads
// give 1 for `busy` reads and then 0, and its clock moves `tick` per reading
// from `start`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tav_driver/platform.hpp"

namespace tav_record_test {

class PolledCard final : public tav_driver::Platform {
 public:
  // Busy for every reading.
  static constexpr int ALWAYS = std::numeric_limits<int>::max();

  PolledCard(int busy, std::chrono::nanoseconds tick,
             std::chrono::nanoseconds start = std::chrono::nanoseconds(0))
      : busy_(busy), tick_(tick), clock_(start) {}

  int open(const char*, int) override { return 5; }
  int lock(int) override { return 0; }
  void* map(int, std::size_t length) override {
    window_.assign(length / 4, 0);
    return window_.data();
  }
  int unmap(void*, std::size_t) override { return 0; }
  int close(int) override { return 0; }
  int ioctl(int, unsigned long, std::uintptr_t) override { return 0; }
  std::uint32_t load32(const volatile std::uint32_t*) override {
    if (busy_ == ALWAYS) return 1;
    return busy_-- > 0 ? 1 : 0;
  }
  void store32(volatile std::uint32_t*, std::uint32_t) override {}
  std::chrono::nanoseconds now() override { return clock_ += tick_; }
  void sleep(std::chrono::nanoseconds) override {}

 private:
  int busy_;
  std::chrono::nanoseconds tick_;
  std::chrono::nanoseconds clock_;
  std::vector<std::uint32_t> window_;
};

}  // namespace tav_record_test
