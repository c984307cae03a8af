// The span recorder behind TAV_TRACE: takes every span of the process and
// every interval another process (the emulated card) reports, stamped on one
// clock, and writes them as they complete in the Trace Event Format (the
// JSON object form that Perfetto, chrome://tracing and speedscope open).
//
// Memory stays bounded however long the run: a finished span is held only
// until the outermost span of its thread closes, then written in start
// order, so each thread's events never go back in time in the file. Past
// `max_held` held spans, new spans are dropped and counted, and an instant
// on their track says how many were lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tav_log/span.hpp"
#include "tav_runtime/trace_event_writer.hpp"

namespace tav_runtime {

class TraceRecorder final : public tav_log::SpanRecorder {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;
  // Brings a time another process reported onto the recorder's clock.
  using Translate = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

  static constexpr std::size_t DEFAULT_MAX_HELD = 1 << 16;

  struct Options {
    // Intervals are taken as stamped when empty.
    Translate translate;
    std::size_t max_held = DEFAULT_MAX_HELD;
  };

  // Host spans are stamped with `clock`; they go to a process named
  // `host_process`, one track per thread. Times in the file are
  // microseconds (with fractions) from the clock's time at construction.
  TraceRecorder(Clock clock, std::string host_process, TraceEventWriter::Output output);
  TraceRecorder(Clock clock, std::string host_process, TraceEventWriter::Output output,
                Options options);

  tav_log::SpanId open(std::string_view target, std::string_view name,
                       std::span<const tav_log::Field> fields) override;
  void add(tav_log::SpanId span, std::span<const tav_log::Field> fields) override;
  void close(tav_log::SpanId span) override;
  void interval(const tav_log::Interval& interval) override;

  // Writes what is held, a span still open drawn up to the latest time
  // recorded and marked "unfinished", the process and thread names, and the
  // end of the file. Later spans are ignored. Called once; the destructor
  // does not.
  void finish();

  // Spans dropped for want of room.
  std::uint64_t dropped() const;

 private:
  struct Record {
    std::uint32_t track = 0;
    std::string target;
    std::string name;
    std::vector<tav_log::Field> fields;
    std::chrono::nanoseconds start{0};
    std::optional<std::chrono::nanoseconds> end;
  };
  struct Track {
    std::uint32_t process = 0;  // index into processes_
    std::uint64_t id = 0;       // thread id for host tracks, else a number of ours
    std::string name;
    std::vector<tav_log::SpanId> open;  // innermost last
    std::vector<tav_log::SpanId> held;  // closed, waiting for the outermost
    std::uint64_t dropped = 0;          // since the last flush
    std::chrono::nanoseconds dropped_at{0};
  };

  std::uint32_t process_index(std::string_view name);
  std::uint32_t host_track();
  std::uint32_t named_track(std::uint32_t process, std::string_view name);
  double micros(std::chrono::nanoseconds t) const;
  void note(std::chrono::nanoseconds t);
  void write_record(const Record& record, bool unfinished);
  void flush(Track& track, bool unfinished);

  Clock clock_;
  Options options_;
  mutable std::mutex mutex_;
  TraceEventWriter writer_;
  std::chrono::nanoseconds origin_{0};
  std::chrono::nanoseconds latest_{0};
  std::vector<std::string> processes_;
  std::vector<Track> tracks_;
  std::unordered_map<tav_log::SpanId, Record> records_;
  tav_log::SpanId next_id_ = 0;
  std::uint64_t dropped_ = 0;
  bool finished_ = false;
  TraceArgs args_;  // scratch
};

}  // namespace tav_runtime
