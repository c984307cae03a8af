// The Trace Event Format's JSON object form, written one event at a time:
// {"traceEvents": [ one event per line ], "displayTimeUnit": "ns", ...}.
// Both the run's trace and the profile plans' trace are written through it,
// so escaping and number formatting are decided in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tav_runtime {

// `text` as a JSON string, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so the file stays JSON whatever the text held.
void append_json_string(std::string& out, std::string_view text);
// The shortest text that reads back as the same double; a value that is
// not finite (which JSON cannot hold) is written as 0.
void append_json_number(std::string& out, double value);

// The arguments of one event: a JSON object built member by member, in the
// order given. Names are not checked for repeats.
class TraceArgs {
 public:
  TraceArgs& text(std::string_view name, std::string_view value);
  TraceArgs& number(std::string_view name, std::uint64_t value);
  TraceArgs& number(std::string_view name, double value);
  TraceArgs& boolean(std::string_view name, bool value);
  // A member whose value is JSON text already (an object, an array).
  TraceArgs& raw(std::string_view name, std::string_view json);

  // "{...}"
  std::string json() const { return "{" + members_ + "}"; }
  std::string_view members() const { return members_; }
  bool empty() const { return members_.empty(); }
  void clear() { members_.clear(); }

 private:
  void key(std::string_view name);
  std::string members_;
};

// Where an event is drawn: a process and one of its threads (tracks).
struct TraceTrack {
  std::uint64_t pid = 0;
  std::uint64_t tid = 0;
};

class TraceEventWriter {
 public:
  // Receives the file's text in pieces, in order. Returns false to stop the
  // writer: later events are then not formatted at all.
  using Output = std::function<bool(std::string_view)>;

  // Writes the opening of the object.
  explicit TraceEventWriter(Output output);

  // A metadata ("M") event, e.g. process_name, thread_name, *_sort_index.
  // Without `tid` the event names a process.
  void metadata(std::string_view name, std::uint64_t pid, std::optional<std::uint64_t> tid,
                const TraceArgs& args);
  // A complete ("X") event; times in microseconds. An empty `cat` is left out.
  void complete(std::string_view name, std::string_view cat, TraceTrack track, double ts,
                double dur, const TraceArgs& args);
  // An instant ("i") on its thread's track.
  void instant(std::string_view name, std::string_view cat, TraceTrack track, double ts,
               const TraceArgs& args);
  // Closes the event list, then the object with "displayTimeUnit": "ns" and
  // `other` members (name, JSON text). Nothing may be written after it.
  void finish(std::span<const std::pair<std::string_view, std::string>> other = {});

  // Events written so far, metadata included.
  std::size_t events() const { return events_; }
  bool stopped() const { return stopped_; }

 private:
  void begin_event(std::string_view name, std::string_view cat, std::string_view phase,
                   std::uint64_t pid, std::optional<std::uint64_t> tid);
  void end_event(const TraceArgs& args);
  void emit(std::string_view text);

  Output output_;
  std::string line_;
  std::size_t events_ = 0;
  bool stopped_ = false;
};

}  // namespace tav_runtime
