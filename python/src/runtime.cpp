// Runtime.open, load and host_session; HostSession's start, attach, invoke.
#include "runtime.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "application.hpp"
#include "buffers.hpp"
#include "cards.hpp"
#include "call_result.hpp"
#include "device_call.hpp"
#include "errors.hpp"
#include "platform_selection.hpp"
#include "tav_driver/file_bounds.hpp"
#include "tav_driver/host_data.hpp"
#include "tav_driver/sync_marks.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/settings.hpp"
#include "tav_log/log.hpp"
#include "tav_record/environment.hpp"

namespace tav_python {
namespace {

namespace py = pybind11;

// The package's own record of a call: the session's protocol is a copy of
// the application's host exchange, which the session object keeps alive.
const tav_package::HostCall* find_call(const tav_package::Application& app,
                                       std::string_view name) {
  // A linear scan where the first call with a matching name wins. The pointer returned points into
  // the application's host exchange, so it stays valid only while the session's shared_ptr to the
  // application lives.
  for (const tav_package::HostCall& call : app.host_exchange.calls) {
    if (call.name == name) return &call;
  }
  // A null result makes invoke raise KeyError before any buffer is taken.
  return nullptr;
}

// How long Runtime.open waits for a card another holds: seconds, a float
// or an int; inf waits without a limit.
std::chrono::nanoseconds wait_duration(py::handle wait) {
  // Python's bool is a subclass of int, so PyLong_Check accepts True, which waits 1 second. A str
  // or None gets TypeError naming its type.
  if (PyFloat_Check(wait.ptr()) == 0 && PyLong_Check(wait.ptr()) == 0) {
    throw py::type_error(fmt::format("wait must be a number of seconds, not {}",
                                     py::str(py::type::of(wait).attr("__name__")).cast<std::string>()));
  }
  const double seconds = py::float_(py::reinterpret_borrow<py::object>(wait));
  // NaN fails every comparison, so it is tested on its own. -0.0 compares equal to 0 and passes as
  // no wait.
  if (std::isnan(seconds) || seconds < 0) {
    throw py::value_error(fmt::format("wait must be a number of seconds, 0 or more, not {}",
                                      py::repr(wait).cast<std::string>()));
  }
  using Seconds = std::chrono::duration<double>;
  // Seconds at or past what nanoseconds can hold (about 9.22e9 s, roughly 292 years), math.inf
  // included, become nanoseconds::max, which is the unlimited wait. Converting such a value
  // directly would overflow.
  if (seconds >= std::chrono::duration_cast<Seconds>(std::chrono::nanoseconds::max()).count()) {
    return std::chrono::nanoseconds::max();
  }
  // For example, 0.5 gives 500000000 ns, and the default 0.0 gives 0, which raises DeviceBusyError
  // at once.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
}

// Heard once when an open starts waiting for a card another holds; the
// event names the holder, as the tools' line does.
void note_wait(const tav_driver::DriverError& busy) {
  // The holder may be unknown; the event then carries pid 0 and an empty command rather than being
  // skipped.
  const auto& holder = busy.holder();
  TAV_LOG_EVENT(tav_log::Level::Warn, "tav_python", "waiting for a card in use",
                tav_log::text("card", busy.identity()), tav_log::text("node", busy.node()),
                tav_log::number("pid", holder ? static_cast<std::uint64_t>(holder->pid) : 0),
                tav_log::text("command", holder ? std::string_view(holder->command) : ""),
                tav_log::text("reason", busy.display()));
}

// These texts are shared by the checks made before a call and the checks repeated under the device
// lock, so both paths raise the same message.
constexpr const char* RUNTIME_CLOSED = "the runtime is closed";
constexpr const char* SESSION_CLOSED = "the host session is closed";
constexpr const char* SESSION_ALREADY_OPEN =
    "this runtime already has an open host session: the card serves one at a time, so close "
    "it before opening another";

// Runtimes of this process not yet destroyed, for closing at exit; changed
// and read with the GIL held.
std::vector<PyRuntime*>& live_runtimes() {
  // The vector is heap-held and never destroyed, so a runtime destroyed during static destruction
  // can still erase itself from it without touching a dead object.
  static auto* runtimes = new std::vector<PyRuntime*>;
  return *runtimes;
}

// The output as a numpy array: a large one is handed over without a copy
// (the array owns the vector); a small one is copied into a plain array,
// which costs less than the owner object handing over needs.
py::array_t<std::uint8_t> output_array(std::vector<std::uint8_t> bytes) {
  // The cut-off is inclusive: 4096 bytes are copied into a fresh array, and 4097 bytes are handed
  // over with the vector.
  if (bytes.size() <= 4096) {
    py::array_t<std::uint8_t> array(static_cast<py::ssize_t>(bytes.size()));
    // The copy is skipped for a zero-length output, whose pointers may be null.
    if (!bytes.empty()) std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
    return array;
  }
  // The vector moves to the heap and the capsule deletes it when the array is freed. Its data
  // pointer stays valid because nothing resizes it afterwards.
  auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  const py::ssize_t size = static_cast<py::ssize_t>(owned->size());
  // One dimension of `size` elements, each 1 byte apart.
  return py::array_t<std::uint8_t>({size}, {py::ssize_t{1}}, owned->data(), owner);
}

py::object load_progress(const tav_driver::LoadProgress& p) {
  // tav is imported on every call; after the first import this is a lookup in sys.modules.
  return py::module_::import("tav").attr("LoadProgress")(p.batches_done, p.batch_count,
                                                         p.tiles_done, p.tile_count);
}

// Checks an invocation's arguments against the call before the card is
// touched; sizes are only known for calls the session has.
void check_invoke_arguments(std::string_view name, const tav_package::HostCall& call,
                            const HeldBuffer& input, const HeldBuffer* out) {
  // The input size is the sum the driver computes from the call's declared inputs, so an empty
  // input list expects a 0-byte buffer.
  const std::uint64_t in_size = tav_driver::host_data_size(call.inputs);
  // Contiguity is checked before size, so a strided view is refused even when its byte count
  // matches.
  if (!input.c_contiguous()) {
    throw py::value_error(fmt::format(
        "host call '{}': the input is not C-contiguous ({} bytes given, the call takes {})", name,
        input.size(), in_size));
  }
  if (input.size() != in_size) {
    throw py::value_error(fmt::format("host call '{}' takes {} input bytes, {} given", name,
                                      in_size, input.size()));
  }
  // A null `out` means invoke will build a new array, so only the input is checked.
  if (out == nullptr) return;
  const std::uint64_t out_size = tav_driver::host_data_size(call.outputs);
  if (!out->c_contiguous()) {
    throw py::value_error(fmt::format(
        "host call '{}': out is not C-contiguous ({} bytes given, the call returns {})", name,
        out->size(), out_size));
  }
  if (out->size() != out_size) {
    throw py::value_error(fmt::format("host call '{}' returns {} output bytes, out has {}", name,
                                      out_size, out->size()));
  }
}

// Runs `work` on the runtime's device as a device call that sends kernel
// requests, under the device lock, once the runtime is found still open (a
// close from another thread may have come first). Gives work's result.
template <typename Work>
[[nodiscard]] auto runtime_call(PyRuntime& rt, std::stop_source* stop, Work&& work) {
  using Result =
      CallResult<typename std::invoke_result_t<Work&, tav_runtime::Runtime&>::value_type>;
  // The lock is taken inside device_call, so a call waits for one in flight on another thread. A
  // null rt.runtime afterwards means a close came first, and the call gives ValueError instead of
  // using freed state.
  return device_call(stop, Requests::sent, [&]() -> Result {
    const DeviceLock lock(rt);
    if (!rt.runtime) return refuse(PyExc_ValueError, RUNTIME_CLOSED);
    return work(*rt.runtime);
  });
}

// As runtime_call, on the session's end of the card once it is found still
// open; the session's attachment is noted after.
template <typename Work>
[[nodiscard]] auto session_call(PySession& self, Requests requests, Work&& work) {
  using Result =
      CallResult<typename std::invoke_result_t<Work&, tav_driver::HostSession&>::value_type>;
  PyRuntime& rt = *self.runtime;
  return device_call(&rt.stop, requests, [&]() -> Result {
    const DeviceLock lock(rt);
    // host_session_owner must equal this object's number: an older session object whose session
    // was closed cannot act on a newer session opened since.
    if (!rt.host_session || rt.host_session_owner != self.number) {
      return refuse(PyExc_ValueError, SESSION_CLOSED);
    }
    Result result = work(*rt.host_session);
    // The flag is copied out while the lock is held, so the `attached` property can read it later
    // without taking the lock.
    rt.attached = rt.host_session->attached();
    return result;
  });
}

}  // namespace

// With release_gil, the GIL is let go while waiting for `busy`, so a thread holding `busy` that
// needs the GIL (a progress callback, a log event) can finish. During finalization the GIL is
// kept.
DeviceLock::DeviceLock(PyRuntime& runtime, bool release_gil) : runtime_(runtime) {
  if (release_gil && !interpreter_finalizing()) {
    py::gil_scoped_release release;
    lock_ = std::unique_lock(runtime.busy);
  } else {
    lock_ = std::unique_lock(runtime.busy);
  }
  // Set only after the lock is taken; refuse_reentry compares it with the calling thread.
  runtime.holder.store(std::this_thread::get_id());
}

// The destructor body runs before lock_ is destroyed, so `holder` is cleared while `busy` is still
// held.
DeviceLock::~DeviceLock() { runtime_.holder.store(std::thread::id{}); }

// A thread that already holds `busy`, such as one inside a progress callback, gets RuntimeError
// here instead of waiting on the lock it holds.
void PyRuntime::refuse_reentry() const {
  if (holder.load() == std::this_thread::get_id()) {
    throw std::runtime_error(
        "the runtime is busy with a call on this thread (a progress callback or a logging "
        "handler cannot call back into its runtime); raise an exception to stop the load");
  }
}

// Registered at construction so close_every_runtime at exit reaches every runtime not yet
// destroyed, open or not.
PyRuntime::PyRuntime() { live_runtimes().push_back(this); }

PyRuntime::~PyRuntime() {
  // The runtime is removed before closing, so the exit hook never visits an object that is
  // mid-destruction.
  std::erase(live_runtimes(), this);
  close();
}

// The order decides which error wins: an inherited runtime gives RuntimeError even when closed,
// then a closed one gives ValueError, then a same-thread re-entry gives RuntimeError.
void PyRuntime::check_usable() const {
  refuse_if_inherited(birth, "runtime");
  if (closed) throw py::value_error(RUNTIME_CLOSED);
  refuse_reentry();
}

void PyRuntime::close() {
  if (birth.inherited()) {
    // The device, its session and the card are the parent's, perhaps in the
    // middle of a call of a parent thread, with `busy` held for good: let
    // them go untouched (the descriptor closes when this process ends).
    closed = true;
    // Clearing live_session makes every session of this runtime read as closed.
    live_session = 0;
    (void)host_session.release();
    (void)runtime.release();
    (void)platform.release();
    (void)card.release();
    return;
  }
  // These are set before the lock is taken: a call already holding the lock finishes, and each
  // later check_usable sees the runtime closed.
  closed = true;
  live_session = 0;
  const DeviceLock lock(*this, true);
  // A second close, or an open that failed before both runtime and card were made, leaves nothing
  // to free.
  if (!runtime && !card) return;
  // Signals are blocked because tearing down sends kernel requests.
  BlockedSignals blocked;
  // The teardown order matters: the session goes before the runtime that serves it. The platform
  // wrapper goes before the card, since for a runtime-owned emulator the wrapper wraps that card.
  host_session.reset();  // detaches the pages, last attached first
  attached = false;
  runtime.reset();
  platform.reset();
  card.reset();  // writes the card's report, when one was asked for
}

void close_every_runtime() {
  // Each is held by a reference while the others close: closing lets the
  // GIL go, and another thread could drop the last one meanwhile.
  std::vector<py::object> held;
  // Snapshot first: closing releases the GIL, and destructors running meanwhile may erase from
  // live_runtimes.
  for (PyRuntime* runtime : live_runtimes()) {
    held.push_back(py::cast(runtime, py::return_value_policy::reference));
  }
  // A runtime already closed returns from close at once, so each one is closed at most once.
  for (const py::object& runtime : held) runtime.cast<PyRuntime&>().close();
}

PySession::~PySession() { close(); }

bool PySession::open() const {
  // A session reads as closed when its runtime was closed, when it was closed itself (live_session
  // 0), or in a child of fork.
  return runtime != nullptr && !birth.inherited() && runtime->live_session == number;
}

void PySession::check_usable() const {
  refuse_if_inherited(birth, "host session");
  if (!open()) throw py::value_error(SESSION_CLOSED);
  runtime->refuse_reentry();
}

void PySession::close() {
  if (!open()) return;
  // Cleared before the lock is taken, so new calls see the session closed while one in flight
  // finishes.
  runtime->live_session = 0;
  const DeviceLock lock(*runtime, true);
  // The runtime's session may already be gone (the runtime was closed) or belong to a later
  // session number; then there is nothing of this one to detach.
  if (runtime->host_session_owner != number || !runtime->host_session) return;
  BlockedSignals blocked;
  runtime->host_session.reset();  // detaches the pages, last attached first
  runtime->attached = false;
}

void register_runtime(py::module_& m) {
  py::class_<PyRuntime>(m, "Runtime", "An open, configured device.")
      .def_static(
          "open",
          [](py::handle device, py::handle configuration, const py::object& emulator,
             py::handle wait) {
            // Made first so that if anything below raises, destroying rt runs close(). That
            // releases a runtime-owned emulated card, which writes its report.
            auto rt = std::make_unique<PyRuntime>();
            const std::chrono::nanoseconds waiting = wait_duration(wait);
            tav_driver::Platform* chosen = nullptr;
            // Three cases follow. None uses the platform chosen at import; "" uses the real card;
            // any other string gives an emulated card of this runtime's own.
            if (emulator.is_none()) {
              chosen = &selected_platform();
              // Empty when the environment installed nothing, so the `emulator` property reports
              // None.
              rt->emulator = selected_settings().value_or("");
            } else {
              rt->emulator = emulator.cast<std::string>();
              if (!rt->emulator.empty()) {
                // The settings TAV_EMULATOR takes, read by the same parser,
                // for a card of this runtime's own.
                auto settings = tav_emulator::parse_settings(rt->emulator);
                if (!settings) {
                  throw py::value_error(fmt::format("invalid emulator settings '{}': {}",
                                                    rt->emulator, settings.error()));
                }
                rt->card = tav_emulator::make_card(*settings);
                TAV_LOG_EVENT(tav_log::Level::Warn, "tav_emulator", "using the emulated TAV card",
                              tav_log::text("settings", rt->emulator));
                // chosen points into rt->card, which must therefore outlive rt->platform; close()
                // keeps that order.
                chosen = rt->card.get();
              } else {
                chosen = &tav_driver::linux_platform();
              }
            }
            // Raises for a device that names no visible card, before the configuration file is
            // read.
            const tav_driver::CardEntry card = select_card(*chosen, device);
            rt->device_path = card.node;
            rt->identity = card.identity;
            // The configuration image is read, bounded by CONFIGURATION_IMAGE_MAX_BYTES, before
            // the device is opened, so a bad path raises OSError with no card touched.
            PathOrBytes image(configuration, "the configuration image",
                              tav_driver::CONFIGURATION_IMAGE_MAX_BYTES);
            tav_runtime::Runtime::OpenOptions options;
            rt->platform = std::make_unique<WatchfulPlatform>(*chosen);
            options.platform = rt->platform.get();
            options.stop = rt->stop.get_token();
            options.wait = waiting;
            options.on_wait = note_wait;
            // The open runs with rt->stop, so Ctrl-C ends a wait for a busy card through the same
            // stop source the later calls use.
            auto opened = device_call(&rt->stop, Requests::sent, [&] {
              return tav_runtime::Runtime::open(card, image.bytes(), options);
            });
            // device_path is passed so a failed system call's DeviceIoError names the node.
            rt->runtime = std::make_unique<tav_runtime::Runtime>(
                value_or_raise(std::move(opened), rt->device_path));
            return rt;
          },
          py::arg("device") = py::none(), py::kw_only(), py::arg("configuration"),
          py::arg("emulator") = py::none(), py::arg("wait") = 0.0,
          R"(Opens a card, brings it up and replays the configuration image (a path,
or its bytes) onto it. `device` names the card as tavrun's --device does:
an index among the visible cards (an int, or a str of digits), an identity
(a str, as tav.devices() lists them), or a node path (a str starting with
'/', bytes or os.PathLike; a relative path is taken from the current
directory). None (the default) is the first visible card when
TAV_VISIBLE_DEVICES narrows them, /dev/tav0 otherwise.
`emulator` gives this runtime an emulated card of its own, with the
settings TAV_EMULATOR takes ("on", "on,virtual-clock",
"latency=100,report=card.json", ...; one card, so no cards=: the
runtime's host is that card); "" means the real card. None (the
default) uses the platform the environment chose at import, as the tools do:
TAV_EMULATOR (the emulated card, or replay=PATH), recorded when TAV_RECORD
is set.
The runtime holds the card exclusively until it is closed (another process,
or another runtime of this one, gets tav.DeviceBusyError). A card held by
another raises tav.DeviceBusyError at once, or, with `wait` (seconds,
math.inf for no limit), is waited for: a WARN log event (target "tav_python",
naming the holder) says so once, the GIL is released meanwhile and Ctrl-C
ends the wait with KeyboardInterrupt. An emulated card on the virtual clock
waits in its own time, which passes at once.
Raises tav.DriverError (tav.DeviceIoError is an OSError naming the
device, tav.DeviceBusyError one with errno EBUSY), ValueError for a device
that names no visible card, a TAV_VISIBLE_DEVICES entry at fault, a
negative wait, malformed emulator settings or an invalid TAV_EMULATOR,
TypeError for a device of another type, OSError when the configuration file
cannot be read.)")
      .def("close",
           [](PyRuntime& self) {
             // Checked before close: closing from a progress callback on the same thread would
             // wait on the lock that thread holds.
             self.refuse_reentry();
             self.close();
           },
           "Closes the runtime's session, then the device; then releases the emulated card, "
           "which writes its report when asked to. A call in flight on another thread is "
           "waited for; calls after it raise ValueError. Closing twice does nothing; in a "
           "child of fork it returns at once, leaving the parent's card alone.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PyRuntime& self, const py::args&) {
             self.refuse_reentry();
             self.close();
             // Returning False lets any exception from the with-block propagate.
             return false;
           })
      .def_property_readonly("closed", [](const PyRuntime& self) { return self.closed; })
      .def_property_readonly("device",
                             [](const PyRuntime& self) {
                               // os.fsdecode turns node bytes that are not valid in the filesystem
                               // encoding into surrogate escapes, so the str round-trips through
                               // os.fsencode.
                               return py::module_::import("os").attr("fsdecode")(
                                   py::bytes(self.device_path));
                             })
      .def_property_readonly(
          "identity", [](const PyRuntime& self) { return self.identity; },
          "The card's identity (its bus address, node-<name>, or emulated-NN).")
      .def_property_readonly(
          "emulator",
          [](const PyRuntime& self) -> py::object {
            // Empty settings cover both the real card and an environment that installed nothing.
            if (self.emulator.empty()) return py::none();
            return py::str(self.emulator);
          },
          "The emulated card's settings (TAV_EMULATOR's when the environment chose it), or "
          "None on the real card.")
      .def_property_readonly(
          "stopped", [](const PyRuntime& self) { return self.stop.stop_requested(); },
          "Whether a Ctrl-C (or an exception from a progress callback) stopped this runtime's "
          "work; a stopped runtime's waits end at once, so open a new one.")
      .def(
          "load",
          [](PyRuntime& self, const ApplicationHandle& application, py::handle bootloader,
             std::uint32_t final_mark, const py::object& progress) {
            // Checked before the bootloader is read, so a closed runtime raises ValueError without
            // file access.
            self.check_usable();
            // The card would only refuse it after the bootloader went over.
            if (final_mark > tav_driver::MAX_HSP_MARK) {
              throw py::value_error(fmt::format("final_mark {} is out of range: a mark is 0 to {}",
                                                final_mark, tav_driver::MAX_HSP_MARK));
            }
            // The bootloader is read before the call, so an unreadable file raises OSError with
            // the card untouched.
            PathOrBytes elf(bootloader, "the bootloader",
                            tav_driver::BOOTLOADER_FILE_MAX_BYTES);
            // The copied shared_ptr keeps the application alive while the GIL is released during
            // the load.
            std::shared_ptr<const tav_package::Application> app = application.app;
            // Holds only the first exception from the progress callback; later callbacks return at
            // once.
            std::optional<py::error_already_set> raised;
            tav_driver::LoadProgressCallback heard;
            if (!progress.is_none()) {
              // The callback runs while the card works with the GIL released, so it takes the GIL
              // back before calling Python.
              heard = [&](const tav_driver::LoadProgress& p) {
                py::gil_scoped_acquire gil;
                if (raised) return;
                try {
                  progress(load_progress(p));
                } catch (py::error_already_set& error) {
                  raised.emplace(std::move(error));
                  // The stop ends the load at its next safe point and is final: the runtime's
                  // `stopped` becomes True and it must be reopened.
                  self.stop.request_stop();
                }
              };
            }
            const auto load = [&](tav_runtime::Runtime& runtime) -> CallResult<void> {
              // Checked again under the device lock, since a session may have opened on another
              // thread after check_usable.
              if (self.host_session) {
                return refuse(PyExc_RuntimeError,
                              "a host session of this runtime is open: close it before loading "
                              "(a load replaces the application the session talks to)");
              }
              // Cleared first, so a failed or stopped load leaves `loaded` false and host_session
              // refuses.
              self.loaded = false;
              auto done = runtime.load(*app, elf.bytes(), final_mark, heard);
              self.loaded = done.has_value();
              return done;
            };
            auto loaded = runtime_call(self, &self.stop, load);
            // The progress callback's exception, not the stop it caused.
            if (raised) throw std::move(*raised);
            value_or_raise(std::move(loaded), self.device_path);
          },
          py::arg("application"), py::arg("bootloader"), py::arg("final_mark") = 23,
          py::arg("progress") = py::none(),
          R"(Loads the application with the bootloader (an ELF file: a path or its
bytes), then applies the package's device configuration writes. `progress`,
when given, is called with a tav.LoadProgress after each batch the card
acknowledged; an exception from it stops the load and is raised. The GIL is
released meanwhile; Ctrl-C stops the load at its next safe point and raises
KeyboardInterrupt with the card released. Raises RuntimeError while a host
session of the runtime is open, ValueError for a final_mark past 65535.)")
      .def(
          "host_session",
          [](PyRuntime& rt, const ApplicationHandle& application) {
            rt.check_usable();
            // This is the quick check outside the lock; the host_session test inside `open`
            // repeats it under the lock.
            if (rt.live_session != 0) throw std::runtime_error(SESSION_ALREADY_OPEN);
            auto session = std::make_unique<PySession>();
            // Numbers start at 1 and only grow, so 0 can mean no live session.
            session->number = ++rt.last_session;
            std::shared_ptr<const tav_package::Application> app = application.app;
            tav_record::note_application(*app);
            const auto open = [&](tav_runtime::Runtime& runtime) -> CallResult<void> {
              if (rt.host_session) {
                return refuse(PyExc_RuntimeError, SESSION_ALREADY_OPEN);
              }
              if (!rt.loaded) {
                return refuse(PyExc_RuntimeError,
                              "no application is loaded on this runtime (or its last load "
                              "failed): load() it before opening a host session");
              }
              auto opened = runtime.host_session(*app);
              if (!opened) return std::unexpected(opened.error());
              rt.host_session = std::make_unique<tav_driver::HostSession>(std::move(*opened));
              rt.host_session_owner = session->number;
              rt.attached = false;
              return {};
            };
            // A refusal or driver error raises here, leaving live_session unchanged.
            value_or_raise(runtime_call(rt, nullptr, open), rt.device_path);
            // Set only after success, so a failed open leaves the runtime free for another
            // session.
            rt.live_session = session->number;
            session->app = std::move(app);
            // A raw pointer; keep_alive<0, 1> keeps the runtime object alive at least as long as
            // this session.
            session->runtime = &rt;
            return session;
          },
          // The runtime lives at least as long as its sessions.
          py::keep_alive<0, 1>(), py::arg("application"),
          "A host exchange session for the loaded application: still to be started (start()) "
          "or attached (attach()). Use it as a context manager: leaving it detaches its pages. "
          "The card serves one session at a time: RuntimeError before a load, or while "
          "another session of the runtime is open; sessions one after another are fine.")
      .def("__repr__", [](const PyRuntime& self) {
        return fmt::format("<tav.Runtime device={}{}{}>",
                           py::repr(py::module_::import("os").attr("fsdecode")(
                                        py::bytes(self.device_path)))
                               .cast<std::string>(),
                           self.emulator.empty() ? "" : fmt::format(" emulator='{}'", self.emulator),
                           self.closed ? " closed" : "");
      });

  // start and attach: the session's kernel requests.
  const auto session_step = [](PySession& self, auto step) {
    // Checked before the lock, so a closed or inherited session raises without waiting for a call
    // in flight.
    self.check_usable();
    value_or_raise(session_call(self, Requests::sent, step), self.runtime->device_path);
  };

  py::class_<PySession>(m, "HostSession", "The host's end of the host exchange protocol.")
      .def(
          "start",
          [session_step](PySession& self) {
            session_step(self, [](tav_driver::HostSession& s) { return s.start(); });
          },
          "The startup handshake, which attaches the pages.")
      .def(
          "attach",
          [session_step](PySession& self) {
            session_step(self, [](tav_driver::HostSession& s) { return s.attach(); });
          },
          "Detaches the pages and attaches them again.")
      .def(
          "invoke",
          [](PySession& self, const std::string& name, py::handle data,
             const py::object& out) -> py::object {
            self.check_usable();
            // The name is looked up before any buffer is taken, so an unknown call gives KeyError
            // first.
            const tav_package::HostCall* call = find_call(*self.app, name);
            if (call == nullptr) {
              throw py::key_error(fmt::format("the application has no host call '{}'", name));
            }
            HeldBuffer input;
            // false asks for a read-only view. On failure the Python error is already set and is
            // raised as is.
            if (!input.acquire(data, false)) throw py::error_already_set();
            HeldBuffer output;
            const bool filling = !out.is_none();
            if (filling) {
              // Tested separately so that what is no buffer gives TypeError, while a read-only
              // buffer gives ValueError below.
              if (PyObject_CheckBuffer(out.ptr()) == 0) {
                throw py::type_error(fmt::format("host call '{}': out must be a writable buffer",
                                                 name));
              }
              if (!output.acquire(out, true)) {
                // Clears the error left by the failed writable request before raising ValueError
                // in its place.
                PyErr_Clear();
                throw py::value_error(fmt::format("host call '{}': out is read-only", name));
              }
            }
            check_invoke_arguments(name, *call, input, filling ? &output : nullptr);
            using Bytes = std::vector<std::uint8_t>;
            // Run with Requests::none: an invocation sends no kernel requests, so the thread keeps
            // the interpreter's signal mask.
            const auto invoke = [&](tav_driver::HostSession& session) -> CallResult<Bytes> {
              if (!session.attached()) {
                return refuse(PyExc_RuntimeError,
                              fmt::format("host call '{}': the host session is not attached; "
                                          "start() it (or attach() it again) before invoking",
                                          name));
              }
              auto bytes = session.invoke(name, input.bytes());
              // The copy into `out` is made while the device lock is held, and only when the
              // returned size equals the size checked against the call.
              if (bytes && filling && bytes->size() == output.size()) {
                std::memcpy(output.writable_bytes().data(), bytes->data(), bytes->size());
              }
              return bytes;
            };
            Bytes bytes = value_or_raise(session_call(self, Requests::none, invoke),
                                         self.runtime->device_path);
            // The same object passed as `out` is returned, not a copy.
            if (filling) return out;
            return output_array(std::move(bytes));
          },
          py::arg("name"), py::arg("data"), py::arg("out") = py::none(),
          R"(Runs the host call `name` with `data` (any C-contiguous bytes-like object:
bytes, bytearray, memoryview, a numpy array of any dtype), read in place.
Returns the output as a new numpy uint8 array, or fills `out` (a writable
C-contiguous buffer of the output's size) and returns it. Raises before the
card is touched: KeyError for a call the application does not have,
ValueError for a wrong size or a non-contiguous buffer, TypeError for what
is no buffer, RuntimeError when the session is not started. A close() from
another thread waits for the invocation in flight.)")
      .def("close",
           [](PySession& self) {
             // Re-entry is checked only while open; closing a closed session does nothing, so it
             // needs no check.
             if (self.open()) self.runtime->refuse_reentry();
             self.close();
           },
           "Detaches the session's pages and releases its memory, waiting for a call in flight "
           "on another thread. Closing twice does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PySession& self, const py::args&) {
             if (self.open()) self.runtime->refuse_reentry();
             self.close();
             return false;
           })
      .def_property_readonly("closed", [](const PySession& self) { return !self.open(); })
      .def_property_readonly("attached",
                             [](const PySession& self) {
                               // The flag is read atomically without the device lock, so it may
                               // change just after it is read.
                               return self.open() && self.runtime->attached.load();
                             })
      .def_property_readonly("host_calls", [](const PySession& self) {
        // A new handle sharing the session's application, so host_calls lists the calls of the
        // application the session was opened with.
        const py::object app = py::cast(ApplicationHandle{self.app});
        return py::object(app.attr("host_calls"));
      });
}

}  // namespace tav_python
