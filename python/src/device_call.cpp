// The signal handling around device calls: the blocked mask, the module's
// chaining SIGINT handler and the watcher thread that turns a Ctrl-C into a
// stop.
#include "device_call.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <pybind11/pybind11.h>

namespace tav_python {
namespace {

namespace py = pybind11;

// Everything the module keeps about Ctrl-C, the one object of the process.
// Constant-initialised: the signal handler may run before any code of the
// module did, and reads it without a lock.
struct InterruptState {
  // The number of the main-thread device call a Ctrl-C should stop now, 0
  // for none. Read by the handler; numbers are never reused, so the watcher
  // stops only the call that was under way when the signal came.
  std::atomic<std::uint64_t> interruptible_call{0};
  std::uint64_t last_call = 0;  // with the GIL held
  // The main-thread call whose wait checked the handler last (main thread
  // only).
  std::uint64_t checked_call = 0;

  // The handler writes the number of the call under way; the watcher reads it.
  std::atomic<int> wake_write{-1};
  int wake_read = -1;
  // Whether this process has its watcher (a child of fork has none), and
  // whether the hook that forgets it in a child is registered.
  bool watching = false;
  bool child_hook = false;

  // The watcher's view of the call to stop.
  std::mutex active_mutex;
  std::stop_source* active_stop = nullptr;
  std::uint64_t active_call = 0;

  unsigned long main_thread_ident = 0;

  // The action the module's handler replaced, which it calls after its own
  // part. Two slots, so that the handler (which may be running on another
  // thread) never reads a slot being rewritten: a new action goes into the
  // other slot, which then becomes the current one.
  struct sigaction chained_actions[2] = {};
  std::atomic<int> chained_slot{0};
};
constinit InterruptState state;

void on_interrupt(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  const std::uint64_t call = state.interruptible_call.load(std::memory_order_acquire);
  const int fd = state.wake_write.load(std::memory_order_relaxed);
  if (call != 0 && fd >= 0) (void)!::write(fd, &call, sizeof call);
  const int slot = state.chained_slot.load(std::memory_order_acquire);
  const struct sigaction& chained = state.chained_actions[slot];
  if ((chained.sa_flags & SA_SIGINFO) != 0) {
    chained.sa_sigaction(signal, info, context);
  } else if (chained.sa_handler != SIG_DFL && chained.sa_handler != SIG_IGN) {
    chained.sa_handler(signal);
  }
  errno = saved;
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_interrupt;
}

bool is_default_or_ignored(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return false;
  return action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN;
}

// Puts the module's handler in front of the installed one, unless it is
// there already or SIGINT is ignored or left to its default action.
void ensure_handler() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if (is_ours(current) || is_default_or_ignored(current)) return;
  const int slot = 1 - state.chained_slot.load(std::memory_order_relaxed);
  state.chained_actions[slot] = current;
  state.chained_slot.store(slot, std::memory_order_release);
  struct sigaction ours {};
  ours.sa_sigaction = on_interrupt;
  ours.sa_mask = current.sa_mask;
  // The replaced handler's flags (the interpreter's do not restart system
  // calls, so that a blocking read returns to Python to raise), now with
  // the three-argument form.
  ours.sa_flags = (current.sa_flags & (SA_ONSTACK | SA_RESTART | SA_NODEFER)) | SA_SIGINFO;
  sigaction(SIGINT, &ours, nullptr);
}

// Keeps SIGINT deliverable while the calling thread blocks everything: were
// the main thread the only thread, the signal would wait, pending, until
// the call ended. Blocks every other signal, so it takes nothing else from
// the interpreter.
void watch(int fd) {
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGINT);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  std::uint64_t calls[8];
  for (;;) {
    const ssize_t got = ::read(fd, calls, sizeof calls);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // Each write is one whole number (pipe writes this small are atomic).
    const std::size_t count = static_cast<std::size_t>(got) / sizeof calls[0];
    std::lock_guard lock(state.active_mutex);
    for (std::size_t i = 0; i < count; ++i) {
      if (state.active_stop != nullptr && calls[i] == state.active_call) {
        state.active_stop->request_stop();
      }
    }
  }
}

// A child of fork has no watcher thread, and the inherited pipe is the
// parent's: the child starts its own on its first device call.
void forget_watcher_in_child() {
  if (!state.watching) return;
  state.watching = false;
  ::close(state.wake_write.exchange(-1));
  ::close(state.wake_read);
  state.wake_read = -1;
}

// Starts the watcher once per process. Called with the GIL held.
void ensure_watcher() {
  if (state.watching) return;
  if (!state.child_hook) {
    state.child_hook = true;
    (void)pthread_atfork(nullptr, nullptr, forget_watcher_in_child);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a full pipe never blocks the handler
  state.wake_read = fds[0];
  state.wake_write.store(fds[1]);
  std::thread(watch, fds[0]).detach();
  state.watching = true;
}

}  // namespace

void remember_main_thread() {
  py::object threading = py::module_::import("threading");
  state.main_thread_ident = threading.attr("main_thread")().attr("ident").cast<unsigned long>();
}

bool on_main_thread() { return PyThread_get_thread_ident() == state.main_thread_ident; }

BlockedSignals::BlockedSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_mask_);
}

// A SIGINT that stayed pending meanwhile goes to the handlers now.
BlockedSignals::~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

StopOnInterrupt::StopOnInterrupt(std::stop_source* stop, HandlerCheck check) {
  if (stop == nullptr || !on_main_thread()) return;
  ensure_watcher();
  registered_ = true;
  const std::uint64_t call = ++state.last_call;
  if (check == HandlerCheck::before) {
    ensure_handler();
    state.checked_call = call;
  }
  {
    std::lock_guard lock(state.active_mutex);
    outer_stop_ = std::exchange(state.active_stop, stop);
    outer_call_ = std::exchange(state.active_call, call);
  }
  state.interruptible_call.store(call, std::memory_order_release);
}

StopOnInterrupt::~StopOnInterrupt() {
  if (!registered_) return;
  state.interruptible_call.store(outer_call_, std::memory_order_release);
  std::lock_guard lock(state.active_mutex);
  state.active_stop = outer_stop_;
  state.active_call = outer_call_;
}

void WatchfulPlatform::sleep(std::chrono::nanoseconds duration) {
  // Once per call, and only for a call of the main thread, which is the one
  // waiting here: nothing changes the handler on it meanwhile.
  const std::uint64_t call = state.interruptible_call.load(std::memory_order_relaxed);
  if (call != 0 && on_main_thread() && call != state.checked_call) {
    state.checked_call = call;
    ensure_handler();
  }
  inner_->sleep(duration);
}

}  // namespace tav_python
