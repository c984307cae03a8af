// The module's log sink: the tools' line format on standard error, or
// records handed to Python's logging.
#include "log_sink.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device_call.hpp"
#include "tav_log/log.hpp"
#include "tav_os/write_all.hpp"
#include "tav_runtime/trace_file.hpp"
#include "tav_runtime/tracing.hpp"

namespace tav_python {
namespace {

namespace py = pybind11;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int python_level(tav_log::Level level) {
  switch (level) {
    case tav_log::Level::Trace: return 5;
    case tav_log::Level::Debug: return 10;
    case tav_log::Level::Info: return 20;
    case tav_log::Level::Warn: return 30;
    case tav_log::Level::Error: return 40;
  }
  return 20;
}

// "tav_driver::loader" -> "tav.tav_driver.loader".
std::string logger_name(std::string_view target) {
  std::string name = "tav.";
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

class ModuleSink final : public tav_log::Sink {
 public:
  explicit ModuleSink(tav_runtime::TracingConfig config) : config_(std::move(config)) {}

  bool enabled(tav_log::Level level, std::string_view target) const override {
    return config_.filter.enabled(level, target);
  }

  void write(const tav_log::Event& event) override {
    // Events may come while the interpreter shuts down (the trace written at
    // exit, cards released by static destructors): standard error then.
    if (to_python_.load(std::memory_order_acquire) && Py_IsInitialized() != 0 &&
        !interpreter_finalizing()) {
      py::gil_scoped_acquire gil;
      if (forward(event)) return;
    }
    write_line(event);
  }

  void set_to_python(bool on) { to_python_.store(on, std::memory_order_release); }

 private:
  // False when logging itself failed (the line then goes to standard error).
  bool forward(const tav_log::Event& event) {
    try {
      std::string message(event.message);
      py::dict fields;
      for (const tav_log::Field& field : event.fields) {
        const py::str name(std::string(field.name));
        switch (field.kind) {
          case tav_log::Field::Kind::Text:
            message += fmt::format(" {}={}", field.name, quoted(field.text));
            fields[name] = py::str(field.text);
            break;
          case tav_log::Field::Kind::Display:
            message += fmt::format(" {}={}", field.name, field.text);
            fields[name] = py::str(field.text);
            break;
          case tav_log::Field::Kind::Unsigned:
            message += fmt::format(" {}={}", field.name, field.number);
            fields[name] = py::int_(field.number);
            break;
        }
      }
      py::object logger =
          py::module_::import("logging").attr("getLogger")(logger_name(event.target));
      py::dict extra;
      extra["tav_target"] = std::string(event.target);
      extra["tav_message"] = std::string(event.message);
      extra["tav_fields"] = fields;
      logger.attr("log")(python_level(event.level), message, py::arg("extra") = extra);
      return true;
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_KeyboardInterrupt)) {
        // A Ctrl-C whose handler ran inside the logging code: the signal is
        // made pending again, so the call that logged raises it when it
        // returns instead of it being lost here.
        PyErr_SetInterrupt();
        return true;
      }
      error.discard_as_unraisable("tav log event");
      return false;
    }
  }

  void write_line(const tav_log::Event& event) {
    const std::string timestamp = tav_runtime::rfc3339_utc(std::chrono::system_clock::now());
    const std::string line = config_.json
                                 ? tav_runtime::format_json_line(event, timestamp)
                                 : tav_runtime::format_text_line(event, timestamp, config_.color);
    std::lock_guard lock(mutex_);
    // Invocations keep the interpreter's handlers, which do not restart an
    // interrupted write; a line standard error cannot take is dropped.
    (void)tav_os::write_all(STDERR_FILENO, line);
  }

  tav_runtime::TracingConfig config_;
  std::atomic<bool> to_python_{false};
  std::mutex mutex_;
};

// Owned by tav_log once installed; nullptr when another sink came first.
ModuleSink* module_sink = nullptr;

}  // namespace

void install_log_sink(py::module_& module) {
  auto sink = std::make_unique<ModuleSink>(tav_runtime::tracing_config(
      environment("TAV_LOG"), environment("TAV_LOG_FORMAT"), environment("NO_COLOR")));
  ModuleSink* raw = sink.get();
  if (tav_log::install_sink(std::move(sink))) module_sink = raw;
  // Its own sink is skipped now that one is installed.
  tav_runtime::init_tracing();

  // The trace (TAV_TRACE) covers the interpreter's life: it is written at
  // exit, while the interpreter still runs, so a warning about it can still
  // reach Python's logging.
  static std::unique_ptr<tav_runtime::TraceFile> trace;
  if (trace) return;
  trace = tav_runtime::TraceFile::from_environment();
  if (!trace) return;
  module.add_object("_trace_file_finish", py::cpp_function([] { trace.reset(); }));
  py::module_::import("atexit").attr("register")(module.attr("_trace_file_finish"));
}

void register_logging(py::module_& module) {
  module.def(
      "log_to_python",
      [](bool enable) {
        if (module_sink == nullptr) return false;
        module_sink->set_to_python(enable);
        return true;
      },
      py::arg("enable") = true,
      R"(Send the library's log events to Python's `logging` (True) or back to
standard error (False). Events still pass the TAV_LOG filter first (default
"info"); each becomes a record of logger "tav.<target>" ("tav.tav_driver",
"tav.tav_emulator", ...) at the matching level (TRACE is 5), whose message is
the event's message followed by its fields, with `tav_target`,
`tav_message` and `tav_fields` (a dict) as extra attributes. Returns whether
the module's sink is the process's.)");
}

}  // namespace tav_python
