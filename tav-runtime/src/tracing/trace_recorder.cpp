// Recording spans and intervals, and writing them in the Trace Event Format.
#include "tav_runtime/trace_recorder.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tav_runtime {
namespace {

using Json = nlohmann::ordered_json;

std::uint64_t thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

// Microseconds, with the nanoseconds as fractions.
double micros(std::chrono::nanoseconds t) { return static_cast<double>(t.count()) / 1000.0; }

Json arguments(const std::vector<tav_log::Field>& fields) {
  Json args = Json::object();
  for (const tav_log::Field& field : fields) {
    std::string name(field.name);
    if (field.kind == tav_log::Field::Kind::Unsigned) {
      args[name] = field.number;
    } else {
      args[name] = field.text;
    }
  }
  return args;
}

}  // namespace

TraceRecorder::TraceRecorder(Clock clock, std::string host_process) : clock_(std::move(clock)) {
  processes_.push_back(std::move(host_process));
}

std::uint32_t TraceRecorder::process_index(std::string_view name) {
  const auto found = std::ranges::find(processes_, name);
  if (found != processes_.end()) return static_cast<std::uint32_t>(found - processes_.begin());
  processes_.emplace_back(name);
  return static_cast<std::uint32_t>(processes_.size() - 1);
}

std::uint32_t TraceRecorder::host_track() {
  const std::uint64_t id = thread_id();
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].process == 0 && tracks_[i].id == id) return static_cast<std::uint32_t>(i);
  }
  const bool main = id == static_cast<std::uint64_t>(::getpid());
  tracks_.push_back(Track{0, id, main ? std::string("main") : "thread " + std::to_string(id)});
  open_.resize(tracks_.size());
  return static_cast<std::uint32_t>(tracks_.size() - 1);
}

std::uint32_t TraceRecorder::named_track(std::uint32_t process, std::string_view name) {
  std::uint64_t next_id = 1;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].process != process) continue;
    if (tracks_[i].name == name) return static_cast<std::uint32_t>(i);
    ++next_id;
  }
  tracks_.push_back(Track{process, next_id, std::string(name)});
  open_.resize(tracks_.size());
  return static_cast<std::uint32_t>(tracks_.size() - 1);
}

tav_log::SpanId TraceRecorder::open(std::string_view target, std::string_view name,
                                    std::span<const tav_log::Field> fields) {
  const std::chrono::nanoseconds now = clock_();
  std::lock_guard lock(mutex_);
  Record record;
  record.process = 0;
  record.track = host_track();
  record.target = std::string(target);
  record.name = std::string(name);
  record.fields.assign(fields.begin(), fields.end());
  record.start = now;
  records_.push_back(std::move(record));
  open_[records_.back().track].push_back(records_.size() - 1);
  return records_.size() - 1;
}

void TraceRecorder::add(tav_log::SpanId span, std::span<const tav_log::Field> fields) {
  std::lock_guard lock(mutex_);
  if (span >= records_.size()) return;
  std::vector<tav_log::Field>& into = records_[span].fields;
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
  if (span >= records_.size() || records_[span].end) return;
  Record& record = records_[span];
  // A clock that steps back (one replaced mid-span) must not give a
  // negative duration.
  record.end = std::max(now, record.start);
  std::erase(open_[record.track], static_cast<std::size_t>(span));
}

void TraceRecorder::interval(const tav_log::Interval& interval) {
  std::lock_guard lock(mutex_);
  Record record;
  record.process = process_index(interval.process);
  record.track = named_track(record.process, interval.track);
  record.name = std::string(interval.name);
  record.fields.assign(interval.fields.begin(), interval.fields.end());
  record.start = interval.start;
  if (interval.end) {
    record.end = std::max(*interval.end, interval.start);
  } else {
    record.instant = true;
  }
  records_.push_back(std::move(record));
}

std::string TraceRecorder::json() const {
  std::lock_guard lock(mutex_);
  std::chrono::nanoseconds origin{0};
  std::chrono::nanoseconds latest{0};
  bool any = false;
  for (const Record& record : records_) {
    const std::chrono::nanoseconds end = record.end.value_or(record.start);
    if (!any || record.start < origin) origin = record.start;
    if (!any || end > latest) latest = end;
    any = true;
  }

  Json events = Json::array();
  for (std::size_t p = 0; p < processes_.size(); ++p) {
    const auto pid = static_cast<std::uint64_t>(p + 1);
    events.push_back({{"name", "process_name"},
                      {"ph", "M"},
                      {"pid", pid},
                      {"tid", 0},
                      {"args", {{"name", processes_[p]}}}});
    events.push_back({{"name", "process_sort_index"},
                      {"ph", "M"},
                      {"pid", pid},
                      {"tid", 0},
                      {"args", {{"sort_index", pid}}}});
  }
  for (const Track& track : tracks_) {
    events.push_back({{"name", "thread_name"},
                      {"ph", "M"},
                      {"pid", track.process + 1},
                      {"tid", track.id},
                      {"args", {{"name", track.name}}}});
  }
  // In order of start: a track's timestamps never go backwards, and a span
  // opened at the same time as its child (opened first) stays before it.
  std::vector<std::pair<std::chrono::nanoseconds, std::size_t>> ordered;
  ordered.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) ordered.emplace_back(records_[i].start, i);
  std::ranges::sort(ordered);
  for (const auto& [start, index] : ordered) {
    const Record& record = records_[index];
    Json event;
    event["name"] = record.name;
    if (!record.target.empty()) event["cat"] = record.target;
    event["ph"] = record.instant ? "i" : "X";
    event["ts"] = micros(record.start - origin);
    if (record.instant) {
      event["s"] = "t";
    } else {
      event["dur"] = micros(record.end.value_or(latest) - record.start);
    }
    event["pid"] = record.process + 1;
    event["tid"] = tracks_[record.track].id;
    Json args = arguments(record.fields);
    if (!record.instant && !record.end) args["unfinished"] = true;
    event["args"] = std::move(args);
    events.push_back(std::move(event));
  }
  Json trace;
  trace["traceEvents"] = std::move(events);
  trace["displayTimeUnit"] = "ns";
  // Field text that is not UTF-8 becomes U+FFFD, so the file stays JSON.
  return trace.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> TraceRecorder::write(const std::string& path) const {
  try {
    const std::string text = json();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    out << text << '\n';
    out.flush();
    if (!out) return std::unexpected(std::string("write failed"));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tav_runtime
