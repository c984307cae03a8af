// The card's clock: virtual time that only moves when someone sleeps (so
// time limits expire at once and deterministically), or the real monotonic
// clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tav_emulator {

enum class ClockMode : std::uint8_t { Virtual, Real };

class Clock {
 public:
  explicit Clock(ClockMode mode = ClockMode::Virtual);

  ClockMode mode() const { return mode_; }
  // Time since the clock was made; safe from any thread, also while another
  // sleeps (the trace reads the card's clock as the card works).
  std::chrono::nanoseconds now() const;
  // Virtual: advances the time at once. Real: sleeps at least `duration`.
  void sleep(std::chrono::nanoseconds duration);
  // Virtual only: moves time forward without a sleep (ignored when real).
  void advance(std::chrono::nanoseconds duration);

 private:
  ClockMode mode_;
  // Nanoseconds; atomic so that readings from other threads are no race.
  std::atomic<std::int64_t> virtual_now_{0};
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace tav_emulator
