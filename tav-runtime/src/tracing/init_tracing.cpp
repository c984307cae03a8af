// init_tracing: the sink that writes events to standard error, configured
// from TAV_LOG, TAV_LOG_FORMAT and NO_COLOR.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "tav_os/utf8.hpp"
#include "tav_os/write_all.hpp"
#include "tav_runtime/tracing.hpp"

namespace tav_runtime {
namespace {

// Formats each event on the calling thread and holds the mutex only for the write to descriptor 2,
// so formatting never waits on another thread's write.
class StderrSink final : public tav_log::Sink {
 public:
  explicit StderrSink(TracingConfig config) : config_(std::move(config)) {}

  bool enabled(tav_log::Level level, std::string_view target) const override {
    // Filtering goes entirely through the configured filter. If TAV_LOG was unset, was not UTF-8
    // or did not parse, this is the default Filter that tracing_config left in place.
    return config_.filter.enabled(level, target);
  }

  void write(const tav_log::Event& event) override {
    // The time is the wall clock at this call, in UTC with microseconds.
    std::string timestamp = rfc3339_utc(std::chrono::system_clock::now());
    std::string line = config_.json ? format_json_line(event, timestamp)
                                    : format_text_line(event, timestamp, config_.color);
    // One write per line, so lines from several threads never interleave.
    std::lock_guard lock(mutex_);
    // A standard error that fails has nobody to tell.
    (void)tav_os::write_all(STDERR_FILENO, line);
  }

 private:
  TracingConfig config_;
  std::mutex mutex_;
};

// Returns nullopt only when the variable is unset. A variable that is set but empty gives an empty
// string, which NO_COLOR handling treats differently.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

TracingConfig tracing_config(const std::optional<std::string>& tav_log,
                             const std::optional<std::string>& tav_log_format,
                             const std::optional<std::string>& no_color) {
  TracingConfig config;
  if (tav_log && tav_os::check_utf8(std::span(
                     reinterpret_cast<const std::uint8_t*>(tav_log->data()), tav_log->size()))) {
    // A filter that fails to parse is dropped silently and the default stays, so a bad TAV_LOG
    // never stops startup.
    if (std::optional<Filter> filter = Filter::parse(*tav_log)) config.filter = std::move(*filter);
  }
  // Only the exact value "json" selects JSON lines. Any other value, "JSON" included, gives text.
  config.json = tav_log_format && *tav_log_format == "json";
  // Color stays on unless NO_COLOR holds a non-empty value. For example, NO_COLOR="" keeps color
  // and NO_COLOR=1 turns it off.
  config.color = !(no_color && !no_color->empty());
  return config;
}

void init_tracing() {
  // The three variables are read once, here, so later changes to the environment have no effect on
  // the installed sink.
  tav_log::install_sink(std::make_unique<StderrSink>(tracing_config(
      environment("TAV_LOG"), environment("TAV_LOG_FORMAT"), environment("NO_COLOR"))));
}

}  // namespace tav_runtime
