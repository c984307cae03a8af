// Recording spans and intervals and writing them as they complete.
#include "tav_runtime/trace_recorder.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

namespace tav_runtime {
namespace {

// Returned when a span is not recorded. No record ever holds this id, so add and close find
// nothing for it and return.
constexpr tav_log::SpanId DROPPED = std::numeric_limits<tav_log::SpanId>::max();
// The constructor pushes the host process first, so the host is index 0. Trace pids are index + 1,
// which makes the host pid 1.
constexpr std::uint32_t HOST = 0;

// Asked of the kernel once per thread: every span needs it.
std::uint64_t thread_id() {
  // The thread_local initializer runs once per thread. Later calls return the cached kernel thread
  // id without a syscall.
  thread_local const auto id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return id;
}

// Unsigned fields become JSON numbers. Text and Display fields both become strings.
void add_fields(TraceArgs& args, const std::vector<tav_log::Field>& fields) {
  for (const tav_log::Field& field : fields) {
    if (field.kind == tav_log::Field::Kind::Unsigned) {
      args.number(field.name, field.number);
    } else {
      args.text(field.name, field.text);
    }
  }
}

}  // namespace

TraceRecorder::TraceRecorder(Clock clock, std::string host_process, TraceEventWriter::Output output)
    : TraceRecorder(std::move(clock), std::move(host_process), std::move(output), Options{}) {}

TraceRecorder::TraceRecorder(Clock clock, std::string host_process, TraceEventWriter::Output output,
                             Options options)
    : clock_(std::move(clock)), options_(std::move(options)), writer_(std::move(output)) {
  // All written times are measured from origin_, the clock's reading at construction.
  origin_ = clock_();
  latest_ = origin_;
  processes_.push_back(std::move(host_process));
}

// Converts to microseconds since origin. For example, origin 5000000 ns and t 5002500 ns give 2.5.
double TraceRecorder::micros(std::chrono::nanoseconds t) const {
  // A time before the trace began (reported by another process) is drawn
  // at its beginning.
  return static_cast<double>(std::max(t - origin_, std::chrono::nanoseconds{0}).count()) / 1000.0;
}

// latest_ is the furthest time seen so far. Spans still open at finish are drawn as ending there.
void TraceRecorder::note(std::chrono::nanoseconds t) { latest_ = std::max(latest_, t); }

// Uses a linear search. Each process keeps the index it was first given, so its pid is stable for
// the whole trace.
std::uint32_t TraceRecorder::process_index(std::string_view name) {
  const auto found = std::ranges::find(processes_, name);
  if (found != processes_.end()) return static_cast<std::uint32_t>(found - processes_.begin());
  processes_.emplace_back(name);
  return static_cast<std::uint32_t>(processes_.size() - 1);
}

// Host tracks are keyed by kernel thread id, and a thread gets its track on its first span. The
// main thread is recognized because its thread id equals the process id.
std::uint32_t TraceRecorder::host_track() {
  const std::uint64_t id = thread_id();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].process == HOST && tracks_[i].id == id) return static_cast<std::uint32_t>(i);
  }
  const bool main = id == static_cast<std::uint64_t>(::getpid());
  Track track;
  track.process = HOST;
  track.id = id;
  track.name = main ? std::string("main") : "thread " + std::to_string(id);
  tracks_.push_back(std::move(track));
  return static_cast<std::uint32_t>(tracks_.size() - 1);
}

// A new track's id is 1 plus the number of tracks that process already has. For example, the third
// distinct name in a process gets id 3.
std::uint32_t TraceRecorder::named_track(std::uint32_t process, std::string_view name) {
  std::uint64_t next_id = 1;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].process != process) continue;
    if (tracks_[i].name == name) return static_cast<std::uint32_t>(i);
    ++next_id;
  }
  Track track;
  track.process = process;
  track.id = next_id;
  track.name = std::string(name);
  tracks_.push_back(std::move(track));
  return static_cast<std::uint32_t>(tracks_.size() - 1);
}

tav_log::SpanId TraceRecorder::open(std::string_view target, std::string_view name,
                                    std::span<const tav_log::Field> fields) {
  // The clock is read before the lock is taken, so waiting for the lock does not shift the span's
  // start.
  const std::chrono::nanoseconds now = clock_();
  std::lock_guard lock(mutex_);
  // After finish, every new span is refused.
  if (finished_) return DROPPED;
  note(now);
  Track& track = tracks_[host_track()];
  // At most max_held records are held at once. Past that limit the span is counted as dropped, and
  // the track keeps the time of its first drop so flush can place a marker there.
  if (records_.size() >= options_.max_held) {
    if (track.dropped++ == 0) track.dropped_at = now;
    ++dropped_;
    return DROPPED;
  }
  const tav_log::SpanId id = next_id_++;
  Record& record = records_[id];
  // The track's index comes from its address. tracks_ does not change between host_track and this
  // line.
  record.track = static_cast<std::uint32_t>(&track - tracks_.data());
  record.target = std::string(target);
  record.name = std::string(name);
  record.fields.assign(fields.begin(), fields.end());
  record.start = now;
  // open lists this track's spans that are not yet closed, in the order they were opened.
  track.open.push_back(id);
  return id;
}

void TraceRecorder::add(tav_log::SpanId span, std::span<const tav_log::Field> fields) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(span);
  // Unknown spans, dropped spans and spans already closed are ignored.
  if (found == records_.end() || found->second.end) return;
  std::vector<tav_log::Field>& into = found->second.fields;
  for (const tav_log::Field& field : fields) {
    // A field added later replaces one of the same name.
    auto same = std::ranges::find(into, field.name, &tav_log::Field::name);
    if (same != into.end()) {
      *same = field;
    } else {
      into.push_back(field);
    }
  }
}

void TraceRecorder::close(tav_log::SpanId span) {
  const std::chrono::nanoseconds now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = records_.find(span);
  if (found == records_.end() || found->second.end) return;
  note(now);
  Record& record = found->second;
  // A clock that steps back must not give a negative duration.
  record.end = std::max(now, record.start);
  Track& track = tracks_[record.track];
  std::erase(track.open, span);
  track.held.push_back(span);
  // Held spans are written only when the track has no open span left. A child that closes inside
  // its parent waits for the parent, and the whole nest is then written in start order.
  if (track.open.empty()) flush(track, false);
}

void TraceRecorder::interval(const tav_log::Interval& interval) {
  const auto on_clock = [&](std::chrono::nanoseconds t) {
    // translate maps times from the current platform's clock onto the recorder's. Without it, the
    // times are used as they come.
    return options_.translate ? options_.translate(t) : t;
  };
  const std::chrono::nanoseconds start = on_clock(interval.start);
  const bool instant = !interval.end.has_value();
  // An interval without an end is an instant. Otherwise the end is clamped so it is never before
  // the start.
  const std::chrono::nanoseconds end = instant ? start : std::max(on_clock(*interval.end), start);
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Extends latest_, so spans left unfinished are drawn at least up to this interval.
  note(end);
  const std::uint32_t process = process_index(interval.process);
  const std::uint32_t track = named_track(process, interval.track);
  // Another process's intervals arrive complete and in order on their
  // track: nothing needs holding.
  args_.clear();
  for (const tav_log::Field& field : interval.fields) {
    if (field.kind == tav_log::Field::Kind::Unsigned) {
      args_.number(field.name, field.number);
    } else {
      args_.text(field.name, field.text);
    }
  }
  // The trace pid is the process index + 1, and the tid is the track's id within that process.
  const TraceTrack where{process + 1, tracks_[track].id};
  if (instant) {
    writer_.instant(interval.name, {}, where, micros(start), args_);
  } else {
    writer_.complete(interval.name, {}, where, micros(start), micros(end) - micros(start), args_);
  }
}

void TraceRecorder::write_record(const Record& record, bool unfinished) {
  args_.clear();
  add_fields(args_, record.fields);
  // An unfinished span gets the argument "unfinished": true and is drawn as ending at latest_.
  if (unfinished) args_.boolean("unfinished", true);
  const double ts = micros(record.start);
  const Track& track = tracks_[record.track];
  writer_.complete(record.name, record.target, {track.process + 1, track.id}, ts,
                   micros(record.end.value_or(latest_)) - ts, args_);
}

void TraceRecorder::flush(Track& track, bool unfinished) {
  // Moving out and then clearing leaves held empty in a known state.
  std::vector<tav_log::SpanId> ids = std::move(track.held);
  track.held.clear();
  // When the flush is for unfinished spans, still-open spans are written too, without an end.
  if (unfinished) ids.insert(ids.end(), track.open.begin(), track.open.end());
  // In order of start: a span opened at the same time as its child (opened
  // first, so with the smaller id) stays before it.
  std::ranges::sort(ids, [&](tav_log::SpanId a, tav_log::SpanId b) {
    const auto sa = records_.at(a).start;
    const auto sb = records_.at(b).start;
    return sa != sb ? sa < sb : a < b;
  });
  // The drop marker is written once per flush, just before the first span that starts at or after
  // the first drop. If no span does, it is written after all of them.
  bool marked = track.dropped == 0;
  for (const tav_log::SpanId id : ids) {
    const Record& record = records_.at(id);
    if (!marked && record.start >= track.dropped_at) {
      args_.clear();
      args_.number("dropped", track.dropped);
      args_.text("reason", "too many spans held at once; later ones were not recorded");
      writer_.instant("spans dropped", "tav_runtime", {track.process + 1, track.id},
                      micros(track.dropped_at), args_);
      marked = true;
    }
    write_record(record, !record.end);
    // Each written record is erased, which frees room under max_held.
    records_.erase(id);
  }
  if (!marked) {
    args_.clear();
    args_.number("dropped", track.dropped);
    args_.text("reason", "too many spans held at once; later ones were not recorded");
    writer_.instant("spans dropped", "tav_runtime", {track.process + 1, track.id},
                    micros(track.dropped_at), args_);
  }
  // The track's count is reset so the next drop starts a new marker. The total in dropped_ is
  // kept.
  track.dropped = 0;
  if (unfinished) track.open.clear();
}

// Writes every track that has spans held, spans open or spans dropped. It then names each process
// with its sort index and each track, and closes the document. A second call does nothing.
void TraceRecorder::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  for (Track& track : tracks_) {
    if (!track.held.empty() || !track.open.empty() || track.dropped > 0) flush(track, true);
  }
  for (std::size_t p = 0; p < processes_.size(); ++p) {
    const auto pid = static_cast<std::uint64_t>(p + 1);
    // Process-level metadata uses tid 0.
    writer_.metadata("process_name", pid, 0, TraceArgs().text("name", processes_[p]));
    writer_.metadata("process_sort_index", pid, 0, TraceArgs().number("sort_index", pid));
  }
  for (const Track& track : tracks_) {
    writer_.metadata("thread_name", track.process + 1, track.id,
                     TraceArgs().text("name", track.name));
  }
  writer_.finish();
}

// Returns the total number of spans dropped, across all tracks, since construction.
std::uint64_t TraceRecorder::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace tav_runtime
