// TraceFile: the recorder installed for the life of a tool's main, writing
// into a temporary file that becomes the trace when the tool is done.
#include "tav_runtime/trace_file.hpp"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "tav_driver/platform.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_runtime/trace_recorder.hpp"

namespace tav_runtime {
namespace {

using std::chrono::nanoseconds;

// The trace's time line. It runs on the process platform's clock (the
// emulated card's, virtual or real, while one is selected; the monotonic
// clock otherwise), so host spans and the card's intervals, stamped on the
// card's clock, share one line. Where the platform changes, it continues
// from where it was instead of jumping to the new clock's reading: the real
// time since its last reading is carried over, then the new clock runs. So a
// span that crosses the card's selection or release gets a true length. It
// starts at zero when the trace begins.
class TraceClock {
 public:
  nanoseconds now() {
    tav_driver::Platform& platform = tav_driver::process_platform();
    const nanoseconds reading = platform.now();
    std::lock_guard lock(mutex_);
    return stamp(platform, reading);
  }

  // A time the current platform's clock gave, on the trace's line.
  nanoseconds translate(nanoseconds time) {
    tav_driver::Platform& platform = tav_driver::process_platform();
    const nanoseconds reading = platform.now();
    std::lock_guard lock(mutex_);
    stamp(platform, reading);
    return time + offset_;
  }

 private:
  nanoseconds stamp(const tav_driver::Platform& platform, nanoseconds reading) {
    const auto real = std::chrono::steady_clock::now();
    if (&platform != platform_) {
      // The platform left may be gone already: only the real time since
      // its last reading is known.
      const nanoseconds gap = platform_ == nullptr ? nanoseconds{0} : real - real_last_;
      offset_ = last_ + gap - reading;
      platform_ = &platform;
    }
    last_ = std::max(last_, reading + offset_);
    real_last_ = real;
    return last_;
  }

  std::mutex mutex_;
  const tav_driver::Platform* platform_ = nullptr;
  nanoseconds offset_{0};
  nanoseconds last_{0};
  std::chrono::steady_clock::time_point real_last_;
};

void warn_in_log(const std::string& path, const std::string& reason) {
  TAV_LOG_EVENT(tav_log::Level::Warn, "tav_runtime", "could not write trace file",
                tav_log::text("path", path), tav_log::text("error", reason));
}

}  // namespace

struct TraceFile::State {
  std::string path;
  Warn warn;
  std::optional<tav_os::AtomicFile> file;
  TraceClock clock;
  std::optional<TraceRecorder> recorder;
  tav_log::SpanRecorder* previous = nullptr;
};

std::unique_ptr<TraceFile> TraceFile::from_environment(Warn warn, std::stop_token stop) {
  const char* path = std::getenv("TAV_TRACE");
  if (path == nullptr || *path == '\0') return nullptr;
  return std::make_unique<TraceFile>(path, program_invocation_short_name, std::move(warn),
                                     std::move(stop));
}

TraceFile::TraceFile(std::string path, std::string host_process, Warn warn, std::stop_token stop)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  s.warn = warn ? std::move(warn) : Warn(warn_in_log);
  tav_os::AtomicFile::Options file_options;
  file_options.stop = std::move(stop);
  auto file = tav_os::AtomicFile::create(s.path, file_options);
  if (!file) {
    s.warn(s.path, file.error().message());
    return;
  }
  s.file.emplace(std::move(*file));
  TraceRecorder::Options options;
  options.translate = [&s](nanoseconds t) { return s.clock.translate(t); };
  // A write that fails stops the recording; the error is kept by the file
  // and reported when it is committed.
  s.recorder.emplace([&s] { return s.clock.now(); }, std::move(host_process),
                     [&s](std::string_view text) { return s.file->append(text).has_value(); },
                     std::move(options));
  s.previous = tav_log::set_span_recorder(&*s.recorder);
}

TraceFile::~TraceFile() {
  State& s = *state_;
  if (!s.recorder) return;
  tav_log::set_span_recorder(s.previous);
  s.recorder->finish();
  if (!s.file) return;
  if (auto committed = s.file->commit(); !committed) {
    s.warn(s.path, committed.error().message());
  }
}

bool TraceFile::recording() const { return state_->recorder.has_value(); }

}  // namespace tav_runtime
