// tav.Runtime and tav.HostSession: the device, its emulated card when one is
// selected, and the sessions that borrow it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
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
  // One call into the device at a time, whichever Python thread makes it.
  std::mutex busy;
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
