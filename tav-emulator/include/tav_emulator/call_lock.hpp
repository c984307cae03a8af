// CallLock: the lock that serialises an emulated card's platform calls.
//
// Every register load and store of the host takes it, so its uncontended
// cost is on the hot path of every host call: one compare-exchange to take
// it and one exchange to release it, with no call into the threads library.
// Contention (a second thread opening, locking or closing the card while
// the holder works) waits on the lock's word, as a futex-based mutex does:
// the state says whether anyone may be waiting, so a release wakes a waiter
// only when there can be one.
#pragma once

#include <atomic>
#include <cstdint>

namespace tav_emulator {

class CallLock {
 public:
  CallLock() = default;
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

  void lock() {
    std::uint32_t expected = FREE;
    if (state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    // Contended: mark the lock as possibly waited on, then sleep until it is
    // released; whoever takes it this way keeps the mark, so its release
    // wakes the next waiter too.
    while (state_.exchange(WAITED, std::memory_order_acquire) != FREE) {
      state_.wait(WAITED, std::memory_order_relaxed);
    }
  }

  void unlock() {
    if (state_.exchange(FREE, std::memory_order_release) == WAITED) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t FREE = 0;
  static constexpr std::uint32_t HELD = 1;    // no thread waits
  static constexpr std::uint32_t WAITED = 2;  // a thread may wait
  std::atomic<std::uint32_t> state_{FREE};
};

}  // namespace tav_emulator
