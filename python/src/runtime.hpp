// tav.Runtime and tav.HostSession: the device, its emulated card when one is
// selected, and the sessions that borrow it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <stop_token>
#include <string>

#include "device_call.hpp"
#include "fork_guard.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_emulator/card.hpp"
#include "tav_runtime/runtime.hpp"

namespace tav_python {

struct PySession;

// Threads. Everything a call reads or changes of the device and its session
// (whether they are open, loaded, attached) is read and changed under
// `busy`, so a close from another thread waits for the call in flight and
// the calls after it find the object closed; nothing is freed under a call.
//
// Members are released in reverse order: the device before the card it
// talks to (whose destruction writes its report).
struct PyRuntime {
  Birth birth;
  std::unique_ptr<tav_emulator::Card> card;
  // The port to the card (or to the process's platform) the device uses.
  std::unique_ptr<WatchfulPlatform> platform;
  std::stop_source stop;
  std::unique_ptr<tav_runtime::Runtime> runtime;
  // One call into the device at a time, whichever Python thread makes it;
  // taken through DeviceLock.
  std::mutex busy;
  // The thread holding `busy`, while one does.
  std::atomic<std::thread::id> holder{};
  // Under `busy`: whether an application was loaded and no load failed
  // since (before, the card runs nothing a session could talk to); the one
  // session the card serves, while it is open, and the number of the
  // tav.HostSession it belongs to; whether it is attached.
  bool loaded = false;
  std::unique_ptr<tav_driver::HostSession> host_session;
  std::uint64_t host_session_owner = 0;
  std::atomic<bool> attached{false};
  // With the GIL held: set when close begins, so calls made after it are
  // refused before they wait for the call in flight; the number of the
  // open tav.HostSession (0: none) and the last number given.
  bool closed = false;
  std::uint64_t live_session = 0;
  std::uint64_t last_session = 0;
  std::string device_path;
  std::string identity;  // the card's, as tav.devices() lists it
  std::string emulator;  // the settings of the emulated card, "" for the real one

  PyRuntime();
  PyRuntime(const PyRuntime&) = delete;
  PyRuntime& operator=(const PyRuntime&) = delete;
  ~PyRuntime();

  // With the GIL held: raises when the runtime cannot take a call now
  // (inherited through fork, closed, or busy with a call of this thread).
  void check_usable() const;
  void close();
  // A call made from inside one of this runtime's own calls (a progress
  // callback or a logging handler calling back into it) would wait for
  // itself: raises RuntimeError instead.
  void refuse_reentry() const;
};

// Holds a runtime's device lock, noting the thread that holds it. With
// `release_gil`, the GIL is let go while waiting for the lock: the thread
// using the device may need the GIL (a progress callback, a log record)
// before it lets go.
class DeviceLock {
 public:
  explicit DeviceLock(PyRuntime& runtime, bool release_gil = false);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  PyRuntime& runtime_;
  std::unique_lock<std::mutex> lock_;
};

// The device's session lives in its runtime (which closes it before the
// device, whoever closes first); a tav.HostSession is its number there.
struct PySession {
  Birth birth;
  // Set for the session's whole life; the tav.Runtime is kept alive by the
  // tav.HostSession (keep_alive on Runtime.host_session).
  PyRuntime* runtime = nullptr;
  std::shared_ptr<const tav_package::Application> app;
  std::uint64_t number = 0;

  PySession() = default;
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;
  ~PySession();

  // With the GIL held: whether the runtime still holds this session open.
  bool open() const;
  // With the GIL held: raises when the session cannot take a call now (as
  // its runtime's check_usable).
  void check_usable() const;
  void close();
};

void register_runtime(pybind11::module_& module);

// Closes every runtime of this process still open (at exit, before the
// recording is finished and the selected card released). With the GIL held.
void close_every_runtime();

}  // namespace tav_python
