// How the module calls into the device: the GIL released meanwhile, Ctrl-C
// turned into a stop request, and the thread's signal mask left to the
// interpreter except around the calls that send the kernel requests.
//
// Why the mask is only blocked around some calls. The library blocks every
// signal on the thread that opens a device so that no signal handler
// interrupts a request to the kernel driver (an interrupted request fails
// with EINTR, and the library does not retry requests: a half-done attach or
// mailbox transaction is not safely repeatable). The interpreter installs
// its handlers without SA_RESTART, so every such request made with the
// interpreter's mask could fail that way. The calls that send requests are
// open (bring-up, configuration replay), load, host_session, start and
// attach (attaching pages), and close (detaching them): around those the
// calling thread blocks every signal and restores its own mask afterwards;
// they are long or rare, and two mask changes cost nothing next to them.
//
// An invocation on an attached session sends no request: it is loads and
// stores through the mapped registers and page memory, clock reads, and
// sleeps between polls, which resume with the time left when a handler
// interrupts them. A log line written meanwhile is retried after EINTR too.
// So an invocation keeps the interpreter's mask, and costs no system call
// for signals: at that rate the mask changes would cost several times the
// invocation itself.
//
// Ctrl-C. The module's SIGINT handler is installed once, in place of the
// interpreter's, which it keeps and calls after its own part: Python then
// sees every SIGINT exactly as before (KeyboardInterrupt, or the program's
// handler, at the next check). Its own part, while a call made on the main
// thread is under way, is to wake the module's watcher thread (a pipe write:
// the handler may do little more), which requests the stop of that call's
// runtime; the library honours it at its next safe point. The watcher never
// blocks SIGINT, so the signal is taken even while every other thread blocks
// it. When SIGINT is ignored or left to its default action, nothing is
// installed.
//
// A program that sets a handler through the signal module (asyncio.run does,
// and puts the old one back after) has the interpreter's C handler put in
// place of the module's, so the module checks, by asking the kernel, that
// its handler is the installed one: before each call with kernel requests,
// and in an invocation when it first waits for the card. An invocation that
// never waits is over within microseconds, and needs no stop to end; one
// that waits already spends far longer than that system call in the wait.
// The check runs on the main thread, inside its call: no Python code can
// change the handler meanwhile. When the installed handler is another, the
// module's goes in front of it, now keeping that one.
#pragma once

#include <pybind11/pybind11.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "tav_driver/platform.hpp"

namespace tav_python {

// Blocks every blockable signal on this thread for its lifetime, then puts
// the thread's mask back.
class BlockedSignals {
 public:
  BlockedSignals();
  ~BlockedSignals();
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t saved_mask_;
};

// When a device call checks that the module's SIGINT handler is installed:
// before it starts, or the first time it waits for the card.
enum class HandlerCheck { before, when_waiting };

// While it lives, and when it is made on the interpreter's main thread with
// a stop source, a Ctrl-C requests a stop of `stop`. Made with the GIL held.
// Nests: an inner scope's source is the target until it ends.
class StopOnInterrupt {
 public:
  StopOnInterrupt(std::stop_source* stop, HandlerCheck check);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

 private:
  std::stop_source* outer_stop_ = nullptr;
  std::uint64_t outer_call_ = 0;
  bool registered_ = false;
};

// After a device call, with the GIL held: pending signals run their Python
// handlers (a Ctrl-C during the call raises KeyboardInterrupt by default);
// raises what they raise.
inline void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Whether a device call sends kernel requests (open, load, host_session,
// start, attach, close) or only works through the mapped card (an
// invocation).
enum class Requests { sent, none };

// Runs `work` (which must not touch Python objects) as a device call: GIL
// released, Ctrl-C turned into a stop of `stop`, and, when it sends kernel
// requests, every signal blocked. Raises KeyboardInterrupt afterwards when
// Ctrl-C came, whatever `work` returned.
template <typename Work>
[[nodiscard]] auto device_call(std::stop_source* stop, Requests requests, Work&& work) {
  auto result = [&] {
    const bool sent = requests == Requests::sent;
    StopOnInterrupt interrupt(stop, sent ? HandlerCheck::before : HandlerCheck::when_waiting);
    std::optional<BlockedSignals> blocked;
    if (sent) blocked.emplace();
    pybind11::gil_scoped_release release;
    return std::forward<Work>(work)();
  }();
  raise_pending_signals();
  return result;
}

// Runs `work` with a stop token and the GIL released, for a wait that is
// no device call (a FIFO waiting for its writer): a Ctrl-C on the main
// thread stops the token. Raises KeyboardInterrupt afterwards when one came.
template <typename Work>
[[nodiscard]] auto interruptible(Work&& work) {
  std::stop_source stop;
  auto result = [&] {
    StopOnInterrupt interrupt(&stop, HandlerCheck::before);
    pybind11::gil_scoped_release release;
    return std::forward<Work>(work)(stop.get_token());
  }();
  raise_pending_signals();
  return result;
}

// The port a runtime of the module reaches the card through: `inner`, and,
// when a call that waits for the card first sleeps, the check that the
// module's SIGINT handler is installed. Must outlive the runtime's device.
class WatchfulPlatform final : public tav_driver::Platform {
 public:
  explicit WatchfulPlatform(tav_driver::Platform& inner) : inner_(&inner) {}
  int open(const char* path, int flags) override { return inner_->open(path, flags); }
  void* map(int fd, std::size_t length) override { return inner_->map(fd, length); }
  int unmap(void* address, std::size_t length) override { return inner_->unmap(address, length); }
  int close(int fd) override { return inner_->close(fd); }
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    return inner_->ioctl(fd, request, argument);
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    return inner_->load32(address);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    inner_->store32(address, value);
  }
  std::chrono::nanoseconds now() override { return inner_->now(); }
  void sleep(std::chrono::nanoseconds duration) override;

 private:
  tav_driver::Platform* inner_;
};

// Whether the interpreter is shutting down (no Python code may run then).
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the calling thread is the interpreter's main thread (the only one
// Python runs signal handlers on).
bool on_main_thread();
void remember_main_thread();

}  // namespace tav_python
