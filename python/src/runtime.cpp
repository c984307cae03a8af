// Runtime.open, load and host_session; HostSession's start, attach, invoke.
#include "runtime.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "application.hpp"
#include "buffers.hpp"
#include "device_call.hpp"
#include "errors.hpp"
#include "tav_driver/host_data.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/settings.hpp"
#include "tav_log/log.hpp"

namespace tav_python {
namespace {

namespace py = pybind11;
using tav_driver::DriverError;


// The emulator settings a runtime opens with: the keyword when given, else
// TAV_EMULATOR; "" for the real card.
std::string emulator_settings(const py::object& emulator) {
  if (!emulator.is_none()) return emulator.cast<std::string>();
  const char* value = std::getenv("TAV_EMULATOR");
  return value == nullptr ? std::string() : std::string(value);
}

const tav_package::HostCall* find_call(const tav_driver::HostSession& session,
                                       std::string_view name) {
  for (const tav_package::HostCall& call : session.protocol().calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

// The output as a numpy array: a large one is handed over without a copy
// (the array owns the vector); a small one is copied into a plain array,
// which costs less than the owner object handing over needs.
py::array_t<std::uint8_t> output_array(std::vector<std::uint8_t> bytes) {
  if (bytes.size() <= 4096) {
    py::array_t<std::uint8_t> array(static_cast<py::ssize_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
    return array;
  }
  auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  const py::ssize_t size = static_cast<py::ssize_t>(owned->size());
  return py::array_t<std::uint8_t>({size}, {py::ssize_t{1}}, owned->data(), owner);
}

py::object load_progress(const tav_driver::LoadProgress& p) {
  return py::module_::import("tav").attr("LoadProgress")(p.batches_done, p.batch_count,
                                                         p.tiles_done, p.tile_count);
}

// Checks an invocation's arguments against the call before the card is
// touched; sizes are only known for calls the session has.
void check_invoke_arguments(std::string_view name, const tav_package::HostCall* call,
                            const HeldBuffer& input, const HeldBuffer* out) {
  const std::uint64_t in_size = call ? tav_driver::host_data_size(call->inputs) : 0;
  if (!input.c_contiguous()) {
    throw py::value_error(fmt::format(
        "host call '{}': the input is not C-contiguous ({} bytes given, the call takes {})", name,
        input.size(), in_size));
  }
  if (call == nullptr) return;
  if (input.size() != in_size) {
    throw py::value_error(fmt::format("host call '{}' takes {} input bytes, {} given", name,
                                      in_size, input.size()));
  }
  if (out == nullptr) return;
  const std::uint64_t out_size = tav_driver::host_data_size(call->outputs);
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

}  // namespace

DeviceLock::DeviceLock(PyRuntime& runtime, bool release_gil) : runtime_(runtime) {
  if (release_gil && !interpreter_finalizing()) {
    py::gil_scoped_release release;
    lock_ = std::unique_lock(runtime.busy);
  } else {
    lock_ = std::unique_lock(runtime.busy);
  }
  runtime.holder.store(std::this_thread::get_id());
}

DeviceLock::~DeviceLock() { runtime_.holder.store(std::thread::id{}); }

void PyRuntime::refuse_reentry() const {
  if (holder.load() == std::this_thread::get_id()) {
    throw std::runtime_error(
        "the runtime is busy with a call on this thread (a progress callback or a logging "
        "handler cannot call back into its runtime); raise an exception to stop the load");
  }
}

PyRuntime::~PyRuntime() { close(); }

tav_runtime::Runtime& PyRuntime::open_runtime() {
  if (!runtime) throw py::value_error("the runtime is closed");
  return *runtime;
}

void PyRuntime::close() {
  const std::vector<PySession*> open = sessions;
  for (PySession* session : open) session->close();
  if (!runtime && !card) return;
  const DeviceLock lock(*this, true);
  BlockedSignals blocked;
  runtime.reset();
  platform.reset();
  card.reset();  // writes the card's report, when one was asked for
}

PySession::~PySession() { close(); }

tav_driver::HostSession& PySession::open_session() {
  if (!session) throw py::value_error("the host session is closed");
  return *session;
}

void PySession::close() {
  if (runtime == nullptr) return;
  if (session) {
    const DeviceLock lock(*runtime, true);
    BlockedSignals blocked;
    session.reset();  // detaches the pages, last attached first
  }
  std::erase(runtime->sessions, this);
  runtime = nullptr;
}

void register_runtime(py::module_& m) {
  py::class_<PyRuntime>(m, "Runtime", "An open, configured device.")
      .def_static(
          "open",
          [](const std::string& device, py::handle configuration, const py::object& emulator) {
            auto rt = std::make_unique<PyRuntime>();
            rt->device_path = device;
            rt->emulator = emulator_settings(emulator);
            if (!rt->emulator.empty()) {
              auto settings = tav_emulator::parse_settings(rt->emulator);
              if (!settings) {
                throw py::value_error(fmt::format("invalid emulator settings '{}': {}",
                                                  rt->emulator, settings.error()));
              }
              rt->card = tav_emulator::make_card(*settings);
              TAV_LOG_EVENT(tav_log::Level::Warn, "tav_emulator", "using the emulated TAV card",
                            tav_log::text("settings", rt->emulator));
            }
            PathOrBytes image(configuration, "the configuration image");
            tav_runtime::Runtime::OpenOptions options;
            rt->platform = std::make_unique<WatchfulPlatform>(
                rt->card ? *rt->card : tav_driver::process_platform());
            options.platform = rt->platform.get();
            options.stop = rt->stop.get_token();
            auto opened = device_call(&rt->stop, [&] {
              return tav_runtime::Runtime::open(device, image.bytes(), options);
            });
            if (!opened) raise_driver_error(opened.error());
            rt->runtime.emplace(std::move(*opened));
            return rt;
          },
          py::arg("device") = "/dev/tav0", py::kw_only(), py::arg("configuration"),
          py::arg("emulator") = py::none(),
          R"(Opens the device node, brings the card up and replays the configuration
image (a path or its bytes) onto it. `emulator` selects the emulated card
with the settings TAV_EMULATOR takes ("on", "on,virtual-clock",
"latency=100,report=card.json", ...); None leaves it to TAV_EMULATOR, and ""
means the real card. Raises tav.DriverError, or ValueError for malformed
emulator settings.)")
      .def("close",
           [](PyRuntime& self) {
             self.refuse_reentry();
             self.close();
           },
           "Closes every session of this runtime, then the device; then releases the emulated "
           "card, which writes its report when asked to. Closing twice does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PyRuntime& self, const py::args&) {
             self.refuse_reentry();
             self.close();
             return false;
           })
      .def_property_readonly("closed", [](const PyRuntime& self) { return !self.runtime; })
      .def_property_readonly("device", [](const PyRuntime& self) { return self.device_path; })
      .def_property_readonly(
          "emulator",
          [](const PyRuntime& self) -> py::object {
            if (self.emulator.empty()) return py::none();
            return py::str(self.emulator);
          },
          "The emulated card's settings, or None on the real card.")
      .def_property_readonly(
          "stopped", [](const PyRuntime& self) { return self.stop.stop_requested(); },
          "Whether a Ctrl-C (or an exception from a progress callback) stopped this runtime's "
          "work; a stopped runtime's waits end at once, so open a new one.")
      .def(
          "load",
          [](PyRuntime& self, const ApplicationHandle& application, py::handle bootloader,
             std::uint32_t final_mark, const py::object& progress) {
            self.refuse_reentry();
            PathOrBytes elf(bootloader, "the bootloader");
            std::shared_ptr<const tav_package::Application> app = application.app;
            std::optional<py::error_already_set> raised;
            tav_driver::LoadProgressCallback heard;
            if (!progress.is_none()) {
              heard = [&](const tav_driver::LoadProgress& p) {
                py::gil_scoped_acquire gil;
                if (raised) return;
                try {
                  progress(load_progress(p));
                } catch (py::error_already_set& error) {
                  raised.emplace(std::move(error));
                  self.stop.request_stop();
                }
              };
            }
            auto loaded = device_call(&self.stop, [&] {
              const DeviceLock lock(self);
              return self.open_runtime().load(*app, elf.bytes(), final_mark, heard);
            });
            if (raised) throw std::move(*raised);
            if (!loaded) raise_driver_error(loaded.error());
          },
          py::arg("application"), py::arg("bootloader"), py::arg("final_mark") = 23,
          py::arg("progress") = py::none(),
          R"(Loads the application with the bootloader (an ELF file: a path or its
bytes), then applies the package's device configuration writes. `progress`,
when given, is called with a tav.LoadProgress after each batch the card
acknowledged; an exception from it stops the load and is raised. The GIL is
released meanwhile; Ctrl-C stops the load at its next safe point and raises
KeyboardInterrupt with the card released.)")
      .def(
          "host_session",
          [](py::object self, const ApplicationHandle& application) {
            PyRuntime& rt = self.cast<PyRuntime&>();
            rt.refuse_reentry();
            auto session = std::make_unique<PySession>();
            std::shared_ptr<const tav_package::Application> app = application.app;
            auto made = device_call(nullptr, [&] {
              const DeviceLock lock(rt);
              return rt.open_runtime().host_session(*app);
            });
            if (!made) raise_driver_error(made.error());
            session->session.emplace(std::move(*made));
            session->app = std::move(app);
            session->owner = std::move(self);
            session->runtime = &rt;
            rt.sessions.push_back(session.get());
            return session;
          },
          py::arg("application"),
          "A host exchange session for the application: still to be started (start()) or "
          "attached (attach()). Use it as a context manager: leaving it detaches its pages.")
      .def("__repr__", [](const PyRuntime& self) {
        return fmt::format("<tav.Runtime device='{}'{}{}>", self.device_path,
                           self.emulator.empty() ? "" : fmt::format(" emulator='{}'", self.emulator),
                           self.runtime ? "" : " closed");
      });

  py::class_<PySession>(m, "HostSession", "The host's end of the host exchange protocol.")
      .def(
          "start",
          [](PySession& self) {
            self.open_session();
            self.runtime->refuse_reentry();
            auto started = device_call(&self.runtime->stop, [&] {
              const DeviceLock lock(*self.runtime);
              return self.open_session().start();
            });
            if (!started) raise_driver_error(started.error());
          },
          "The startup handshake, which attaches the pages.")
      .def(
          "attach",
          [](PySession& self) {
            self.open_session();
            self.runtime->refuse_reentry();
            auto attached = device_call(&self.runtime->stop, [&] {
              const DeviceLock lock(*self.runtime);
              return self.open_session().attach();
            });
            if (!attached) raise_driver_error(attached.error());
          },
          "Detaches the pages and attaches them again.")
      .def(
          "invoke",
          [](PySession& self, const std::string& name, py::handle data,
             const py::object& out) -> py::object {
            const tav_package::HostCall* call = find_call(self.open_session(), name);
            self.runtime->refuse_reentry();
            HeldBuffer input;
            if (!input.acquire(data, false)) throw py::error_already_set();
            HeldBuffer output;
            const bool filling = !out.is_none();
            if (filling) {
              if (PyObject_CheckBuffer(out.ptr()) == 0) {
                throw py::type_error(fmt::format("host call '{}': out must be a writable buffer",
                                                 name));
              }
              if (!output.acquire(out, true)) {
                PyErr_Clear();
                throw py::value_error(fmt::format("host call '{}': out is read-only", name));
              }
            }
            check_invoke_arguments(name, call, input, filling ? &output : nullptr);
            auto result = register_call(&self.runtime->stop, [&] {
              const DeviceLock lock(*self.runtime);
              auto bytes = self.open_session().invoke(name, input.bytes());
              if (bytes && filling && bytes->size() == output.size()) {
                std::memcpy(output.writable_bytes().data(), bytes->data(), bytes->size());
              }
              return bytes;
            });
            if (!result) raise_driver_error(result.error());
            if (filling) return out;
            return output_array(std::move(*result));
          },
          py::arg("name"), py::arg("data"), py::arg("out") = py::none(),
          R"(Runs the host call `name` with `data` (any C-contiguous bytes-like object:
bytes, bytearray, memoryview, a numpy array of any dtype), read in place.
Returns the output as a new numpy uint8 array, or fills `out` (a writable
C-contiguous buffer of the output's size) and returns it. A wrong size or a
non-contiguous buffer raises ValueError before the card is touched.)")
      .def("close",
           [](PySession& self) {
             if (self.runtime != nullptr) self.runtime->refuse_reentry();
             self.close();
           },
           "Detaches the session's pages and releases its memory. Closing twice does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PySession& self, const py::args&) {
             if (self.runtime != nullptr) self.runtime->refuse_reentry();
             self.close();
             return false;
           })
      .def_property_readonly("closed", [](const PySession& self) { return !self.session; })
      .def_property_readonly("attached",
                             [](const PySession& self) {
                               return self.session.has_value() && self.session->attached();
                             })
      .def_property_readonly("host_calls", [](const PySession& self) {
        const py::object app = py::cast(ApplicationHandle{self.app});
        return py::object(app.attr("host_calls"));
      });
}

}  // namespace tav_python
