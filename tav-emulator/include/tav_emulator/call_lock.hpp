// CallLock: the lock that serialises an emulated card's platform calls.
//
// Every register load and store of the host takes it, so its uncontended
// cost is on the hot path of every host call: one compare-exchange to take
// it and a plain release store to give it back, with no call into the
// threads library. Contention is rare (a second thread opening, locking or
// closing a card while another works it, or threads sharing one card by
// mistake), so a waiter polls instead of being woken: yielding at first,
// then sleeping briefly between attempts. That keeps the release free of a
// read-modify-write, which on these machines costs as much as the rest of a
// register access.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tav_emulator {

class CallLock {
 public:
  CallLock() = default;
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

  void lock() {
    if (!try_lock()) wait_and_lock();
  }
  bool try_lock() {
    bool expected = false;
    return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static constexpr int YIELDS = 64;
  static constexpr std::chrono::microseconds PAUSE{20};

  void wait_and_lock() {
    for (int attempt = 0;; ++attempt) {
      if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
      if (attempt < YIELDS) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(PAUSE);
      }
    }
  }

  std::atomic<bool> held_{false};
};

}  // namespace tav_emulator
