// The signal handling around device calls: the thread's mask, the temporary
// SIGINT handler and the watcher thread that turns a Ctrl-C into a stop.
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

// Set by the handler, read and cleared by the calling thread.
std::atomic<bool> interrupted{false};
// The handler writes one byte per Ctrl-C; the watcher reads them.
std::atomic<int> wake_write{-1};
int wake_read = -1;
// Whether this process has its watcher (a child of fork has none).
bool watching = false;

// The stop source of the device call under way on the main thread, if any.
std::mutex active_mutex;
std::stop_source* active = nullptr;

unsigned long main_thread_ident = 0;

// Runs on whichever thread the kernel hands SIGINT to (the calling thread
// has it blocked): only async-signal-safe work here.
void on_interrupt(int) {
  const int saved = errno;
  interrupted.store(true, std::memory_order_relaxed);
  const char byte = 1;
  const int fd = wake_write.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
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
  char bytes[64];
  for (;;) {
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::lock_guard lock(active_mutex);
    if (active != nullptr) active->request_stop();
  }
}

// A child of fork has no watcher thread, and the inherited pipe is the
// parent's: the child starts its own on its first device call.
void forget_watcher_in_child() {
  if (!watching) return;
  watching = false;
  ::close(wake_write.exchange(-1));
  ::close(wake_read);
  wake_read = -1;
}

// Starts the watcher once per process. Called with the GIL held.
void ensure_watcher() {
  if (watching) return;
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_watcher_in_child) == 0;
  (void)registered;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a full pipe never blocks the handler
  wake_read = fds[0];
  wake_write.store(fds[1]);
  std::thread(watch, fds[0]).detach();
  watching = true;
}

bool is_default_or_ignored(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return false;
  return action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN;
}

}  // namespace

void remember_main_thread() {
  py::object threading = py::module_::import("threading");
  main_thread_ident = threading.attr("main_thread")().attr("ident").cast<unsigned long>();
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident; }

SignalScope::SignalScope(std::stop_source* stop) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_mask_);
  if (stop == nullptr || !on_main_thread()) return;
  ensure_watcher();
  {
    std::lock_guard lock(active_mutex);
    active = stop;
  }
  interrupted.store(false, std::memory_order_relaxed);
  struct sigaction ours {};
  ours.sa_handler = on_interrupt;
  sigfillset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART | SA_ONSTACK;
  const bool installed = sigaction(SIGINT, &ours, &saved_action_) == 0;
  // Ctrl-C ignored, or left to end the process: not the module's to change.
  if (installed && !is_default_or_ignored(saved_action_)) {
    intercepting_ = true;
    return;
  }
  if (installed) sigaction(SIGINT, &saved_action_, nullptr);
  std::lock_guard lock(active_mutex);
  active = nullptr;
}

SignalScope::~SignalScope() { finish(); }

bool SignalScope::finish() {
  if (finished_) return false;
  finished_ = true;
  bool came = false;
  if (intercepting_) {
    sigaction(SIGINT, &saved_action_, nullptr);
    {
      std::lock_guard lock(active_mutex);
      active = nullptr;
    }
    came = interrupted.exchange(false, std::memory_order_relaxed);
  }
  // A SIGINT still pending now goes to the interpreter's handler.
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  return came;
}

void raise_pending_signals(bool interrupted_during_call) {
  if (interrupted_during_call) PyErr_SetInterruptEx(SIGINT);
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace tav_python
