// init_tracing: the sink that writes events to standard error, configured
// from TAV_LOG, TAV_LOG_FORMAT and NO_COLOR, and the trace recorded for
// TAV_TRACE.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "tav_driver/platform.hpp"
#include "tav_os/utf8.hpp"
#include "tav_runtime/trace_recorder.hpp"
#include "tav_runtime/tracing.hpp"

namespace tav_runtime {
namespace {

class StderrSink final : public tav_log::Sink {
 public:
  explicit StderrSink(TracingConfig config) : config_(std::move(config)) {}

  bool enabled(tav_log::Level level, std::string_view target) const override {
    return config_.filter.enabled(level, target);
  }

  void write(const tav_log::Event& event) override {
    std::string timestamp = rfc3339_utc(std::chrono::system_clock::now());
    std::string line = config_.json ? format_json_line(event, timestamp)
                                    : format_text_line(event, timestamp, config_.color);
    // One write per line, so lines from several threads never interleave.
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  TracingConfig config_;
  std::mutex mutex_;
};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The trace of the whole process, from init_tracing to its exit.
struct ProcessTrace {
  std::string path;
  TraceRecorder* recorder = nullptr;  // lives until the process ends
};

ProcessTrace& process_trace() {
  static ProcessTrace* trace = new ProcessTrace;  // never destroyed: used at exit
  return *trace;
}

// Registered with atexit by init_tracing, which every tool calls first: exit
// handlers and static destructors run in reverse order of registration, so
// the emulated card a tool selects afterwards is released before this runs,
// and its last intervals are in the file.
void write_process_trace() {
  ProcessTrace& trace = process_trace();
  if (trace.recorder == nullptr) return;
  tav_log::set_span_recorder(nullptr);
  if (auto written = trace.recorder->write(trace.path); !written) {
    TAV_LOG_EVENT(tav_log::Level::Warn, "tav_runtime", "could not write trace file",
                  tav_log::text("path", trace.path), tav_log::text("error", written.error()));
  }
}

void start_process_trace(const std::string& path) {
  ProcessTrace& trace = process_trace();
  if (trace.recorder != nullptr) return;
  trace.path = path;
  // Host spans and the emulated card's intervals share one clock: the
  // process platform's (the card's, virtual or real, when the emulator is
  // selected; the monotonic clock otherwise).
  trace.recorder = new TraceRecorder([] { return tav_driver::process_platform().now(); },
                                     program_invocation_short_name);
  tav_log::set_span_recorder(trace.recorder);
  std::atexit(write_process_trace);
}

}  // namespace

TracingConfig tracing_config(const std::optional<std::string>& tav_log,
                             const std::optional<std::string>& tav_log_format,
                             const std::optional<std::string>& no_color) {
  TracingConfig config;
  if (tav_log && tav_os::check_utf8(std::span(
                     reinterpret_cast<const std::uint8_t*>(tav_log->data()), tav_log->size()))) {
    if (std::optional<Filter> filter = Filter::parse(*tav_log)) config.filter = std::move(*filter);
  }
  config.json = tav_log_format && *tav_log_format == "json";
  config.color = !(no_color && !no_color->empty());
  return config;
}

void init_tracing() {
  tav_log::install_sink(std::make_unique<StderrSink>(tracing_config(
      environment("TAV_LOG"), environment("TAV_LOG_FORMAT"), environment("NO_COLOR"))));
  if (std::optional<std::string> path = environment("TAV_TRACE"); path && !path->empty()) {
    start_process_trace(*path);
  }
}

}  // namespace tav_runtime
