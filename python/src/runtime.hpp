// tav.Runtime and tav.HostSession: the device, its emulated card when one is
// selected, and the sessions that borrow it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "device_call.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_emulator/card.hpp"
#include "tav_runtime/runtime.hpp"

namespace tav_python {

struct PySession;

// Members are released in reverse order: the device before the card it
// talks to (whose destruction writes its report).
struct PyRuntime {
  std::unique_ptr<tav_emulator::Card> card;
  // The port to the card (or to the process's platform) the device uses.
  std::unique_ptr<WatchfulPlatform> platform;
  std::stop_source stop;
  std::optional<tav_runtime::Runtime> runtime;
  // One call into the device at a time, whichever Python thread makes it;
  // taken through DeviceLock.
  std::mutex busy;
  // The thread holding `busy`, while one does.
  std::atomic<std::thread::id> holder{};
  // Open sessions, closed before the device.
  std::vector<PySession*> sessions;
  std::string device_path;
  std::string emulator;  // the settings of the emulated card, "" for the real one

  PyRuntime() = default;
  PyRuntime(const PyRuntime&) = delete;
  PyRuntime& operator=(const PyRuntime&) = delete;
  ~PyRuntime();

  tav_runtime::Runtime& open_runtime();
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

struct PySession {
  pybind11::object owner;  // the tav.Runtime, kept alive while the session is
  PyRuntime* runtime = nullptr;
  std::shared_ptr<const tav_package::Application> app;
  std::optional<tav_driver::HostSession> session;

  PySession() = default;
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;
  ~PySession();

  tav_driver::HostSession& open_session();
  void close();
};

void register_runtime(pybind11::module_& module);

}  // namespace tav_python
