// How the module calls into the device: with every signal blocked on the
// calling thread (as the libraries need: their kernel requests and waits are
// never interrupted), the interpreter's mask restored afterwards, the GIL
// released meanwhile, and Ctrl-C turned into a stop request.
#pragma once

#include <pybind11/pybind11.h>
#include <signal.h>

#include <stop_token>
#include <utility>

namespace tav_python {

// Blocks every blockable signal on this thread for its lifetime. When it is
// given a stop source and runs on the interpreter's main thread, it also
// puts the module's SIGINT handler in place of the interpreter's: a Ctrl-C
// then requests a stop (through a watcher thread, since the handler itself
// may do little) and is remembered. finish() puts the interpreter's handler
// and the thread's mask back.
class SignalScope {
 public:
  explicit SignalScope(std::stop_source* stop);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  // Restores handler and mask; returns whether a Ctrl-C came meanwhile.
  // Idempotent.
  bool finish();

 private:
  sigset_t saved_mask_;
  struct sigaction saved_action_ {};
  bool intercepting_ = false;
  bool finished_ = false;
};

// After a device call, with the GIL held: a Ctrl-C that came during the call
// is handed to the interpreter's own SIGINT handler (KeyboardInterrupt by
// default), and pending signals run their handlers; raises what they raise.
void raise_pending_signals(bool interrupted);

// Runs `work` (which must not touch Python objects) as a device call: signals
// blocked, GIL released, Ctrl-C turned into a stop of `stop`. Raises
// KeyboardInterrupt afterwards when Ctrl-C came, whatever `work` returned.
template <typename Work>
auto device_call(std::stop_source* stop, Work&& work) {
  SignalScope scope(stop);
  auto result = [&] {
    pybind11::gil_scoped_release release;
    return std::forward<Work>(work)();
  }();
  raise_pending_signals(scope.finish());
  return result;
}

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
