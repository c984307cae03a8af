// The span recorder behind TAV_TRACE: keeps every span of the process and
// every interval another process (the emulated card) reports, stamped on one
// clock, and writes them as a trace in the Trace Event Format (the JSON
// object form that Perfetto, chrome://tracing and speedscope open).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tav_log/span.hpp"

namespace tav_runtime {

class TraceRecorder final : public tav_log::SpanRecorder {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;

  // Host spans are stamped with `clock`; they go to a process named
  // `host_process`, one track per thread.
  TraceRecorder(Clock clock, std::string host_process);

  tav_log::SpanId open(std::string_view target, std::string_view name,
                       std::span<const tav_log::Field> fields) override;
  void add(tav_log::SpanId span, std::span<const tav_log::Field> fields) override;
  void close(tav_log::SpanId span) override;
  void interval(const tav_log::Interval& interval) override;

  // The trace as JSON text: {"traceEvents": [...], "displayTimeUnit": "ns"},
  // with process and thread names as metadata events, spans and intervals as
  // complete events and instants as instant events. Times are microseconds
  // (with fractions) from the earliest time recorded. A span still open is
  // drawn up to the latest time recorded and marked "unfinished".
  std::string json() const;
  // Writes json() to `path`; the error says why it could not.
  std::expected<void, std::string> write(const std::string& path) const;

 private:
  struct Record {
    std::uint32_t process = 0;  // index into processes_
    std::uint32_t track = 0;    // index into tracks_
    std::string target;
    std::string name;
    std::vector<tav_log::Field> fields;
    std::chrono::nanoseconds start{0};
    std::optional<std::chrono::nanoseconds> end;
    bool instant = false;
  };
  struct Track {
    std::uint32_t process = 0;
    std::uint64_t id = 0;  // thread id for host tracks, else a number of ours
    std::string name;
  };

  std::uint32_t process_index(std::string_view name);
  std::uint32_t host_track();
  std::uint32_t named_track(std::uint32_t process, std::string_view name);

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> processes_;
  std::vector<Track> tracks_;
  std::vector<Record> records_;
  // Open spans per host track, innermost last.
  std::vector<std::vector<std::size_t>> open_;
};

}  // namespace tav_runtime
