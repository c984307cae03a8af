// The card's virtual or real clock.
#include "tav_emulator/clock.hpp"

#include <thread>

namespace tav_emulator {

// origin_ is taken when the clock is built, so real-mode time counts up from zero from that
// moment.
Clock::Clock(ClockMode mode) : mode_(mode), origin_(std::chrono::steady_clock::now()) {}

// Virtual mode reads only the counter that sleep and advance move. Real mode returns the steady
// time elapsed since origin_.
std::chrono::nanoseconds Clock::now() const {
  if (mode_ == ClockMode::Virtual) {
    return std::chrono::nanoseconds(virtual_now_.load(std::memory_order_relaxed));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              origin_);
}

// A zero or negative duration does nothing in either mode. In virtual mode the call returns at
// once, having moved time forward by the duration.
void Clock::sleep(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  if (mode_ == ClockMode::Virtual) {
    virtual_now_.fetch_add(duration.count(), std::memory_order_relaxed);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Only virtual time can be pushed forward; in real mode this is a no-op.
void Clock::advance(std::chrono::nanoseconds duration) {
  if (mode_ == ClockMode::Virtual && duration > std::chrono::nanoseconds::zero()) {
    virtual_now_.fetch_add(duration.count(), std::memory_order_relaxed);
  }
}

}  // namespace tav_emulator
