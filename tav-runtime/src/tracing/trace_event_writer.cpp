// Writing Trace Event Format JSON: strings, numbers, arguments and events.
#include "tav_runtime/trace_event_writer.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <iterator>
#include <span>

#include "tav_os/escape.hpp"
#include "tav_os/utf8.hpp"

namespace tav_runtime {
namespace {

// This escape is written once for each byte that breaks UTF-8.
constexpr std::string_view REPLACEMENT = "\\ufffd";

}  // namespace

// Writes text as a quoted JSON string. Well-formed UTF-8 is kept as raw bytes, and only quote,
// backslash, control bytes and DEL are escaped.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Runs that need no escaping are copied whole.
    std::size_t plain = 0;
    while (plain < text.size()) {
      const auto u = static_cast<unsigned char>(text[plain]);
      // The run stops at any byte that may need escaping or UTF-8 checking. Every byte before it
      // is printable ASCII other than quote and backslash.
      if (u < 0x20 || u >= 0x7F || u == '"' || u == '\\') break;
      ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const char c = text.front();
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A multi-byte sequence never holds an ASCII byte, so the run of
      // non-ASCII bytes is checked whole; a bad byte becomes U+FFFD.
      std::size_t run = 1;
      while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x80) ++run;
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), run);
      const std::expected<void, tav_os::Utf8Error> checked = tav_os::check_utf8(bytes);
      const std::size_t valid = checked ? run : checked.error().valid_up_to;
      out.append(text.substr(0, valid));
      text.remove_prefix(valid);
      if (valid < run) {
        out += REPLACEMENT;
        text.remove_prefix(1);
      }
      continue;
    }
    // Bytes that short_escape has a form for take it. Otherwise \b and \f get their two-character
    // escapes.
    if (const std::string_view escape = tav_os::short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (u < 0x20 || u == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
    text.remove_prefix(1);
  }
  out += '"';
}

void append_json_number(std::string& out, double value) {
  // NaN and the infinities have no JSON form, so they are written as 0.
  if (!std::isfinite(value)) value = 0;
  // fmt's shortest form reads back exactly; "-0" would read as 0 anyway.
  fmt::format_to(std::back_inserter(out), "{}", value == 0 ? 0.0 : value);
}

// Writes a comma before every member except the first, then the quoted name and a colon. members_
// therefore holds an object body without braces, and duplicate names are not detected.
void TraceArgs::key(std::string_view name) {
  if (!members_.empty()) members_ += ',';
  append_json_string(members_, name);
  members_ += ':';
}

TraceArgs& TraceArgs::text(std::string_view name, std::string_view value) {
  key(name);
  append_json_string(members_, value);
  return *this;
}

// Unsigned values are written as exact decimals. The double overload goes through
// append_json_number instead.
TraceArgs& TraceArgs::number(std::string_view name, std::uint64_t value) {
  key(name);
  fmt::format_to(std::back_inserter(members_), "{}", value);
  return *this;
}

TraceArgs& TraceArgs::number(std::string_view name, double value) {
  key(name);
  append_json_number(members_, value);
  return *this;
}

TraceArgs& TraceArgs::boolean(std::string_view name, bool value) {
  key(name);
  members_ += value ? "true" : "false";
  return *this;
}

// json is inserted as given, so it must already be one complete JSON value.
TraceArgs& TraceArgs::raw(std::string_view name, std::string_view json) {
  key(name);
  members_ += json;
  return *this;
}

// The document's opening is written at construction. If that output fails, stopped_ is set and no
// event is ever written.
TraceEventWriter::TraceEventWriter(Output output) : output_(std::move(output)) {
  emit("{\"traceEvents\": [");
}

void TraceEventWriter::emit(std::string_view text) {
  // After the first failed output, every later emit is skipped, including the closing text from
  // finish.
  if (!stopped_ && !output_(text)) stopped_ = true;
}

void TraceEventWriter::begin_event(std::string_view name, std::string_view cat,
                                   std::string_view phase, std::uint64_t pid,
                                   std::optional<std::uint64_t> tid) {
  // line_ is reused. Each event is built whole in it and handed to output in a single call.
  line_.clear();
  // The first event gets only a newline and each later one a leading comma, so no comma is left
  // dangling before the closing bracket.
  line_ += events_ == 0 ? "\n" : ",\n";
  line_ += "{\"name\": ";
  append_json_string(line_, name);
  // An empty category leaves out the "cat" key. metadata always passes an empty one.
  if (!cat.empty()) {
    line_ += ", \"cat\": ";
    append_json_string(line_, cat);
  }
  fmt::format_to(std::back_inserter(line_), R"(, "ph": "{}", "pid": {})", phase, pid);
  // Without tid, the event has no "tid" key.
  if (tid) fmt::format_to(std::back_inserter(line_), ", \"tid\": {}", *tid);
}

void TraceEventWriter::end_event(const TraceArgs& args) {
  // TraceArgs supplies members already separated by commas. These two closers end the args object
  // and the event object.
  line_ += ", \"args\": {";
  line_ += args.members();
  line_ += "}}";
  ++events_;
  emit(line_);
}

void TraceEventWriter::metadata(std::string_view name, std::uint64_t pid,
                                std::optional<std::uint64_t> tid, const TraceArgs& args) {
  if (stopped_) return;
  // Phase "M" marks a metadata event.
  begin_event(name, {}, "M", pid, tid);
  end_event(args);
}

void TraceEventWriter::complete(std::string_view name, std::string_view cat, TraceTrack track,
                                double ts, double dur, const TraceArgs& args) {
  if (stopped_) return;
  // Phase "X" marks a complete slice, which carries both ts and dur.
  begin_event(name, cat, "X", track.pid, track.tid);
  line_ += ", \"ts\": ";
  append_json_number(line_, ts);
  line_ += ", \"dur\": ";
  append_json_number(line_, dur);
  end_event(args);
}

void TraceEventWriter::instant(std::string_view name, std::string_view cat, TraceTrack track,
                               double ts, const TraceArgs& args) {
  if (stopped_) return;
  begin_event(name, cat, "i", track.pid, track.tid);
  line_ += ", \"ts\": ";
  append_json_number(line_, ts);
  // Scopes the instant event to its thread.
  line_ += R"(, "s": "t")";
  end_event(args);
}

// Closes the event array and sets displayTimeUnit. Each (name, json) pair is then added as another
// top-level member, with json inserted unchanged, and the whole tail goes out in one emit.
void TraceEventWriter::finish(std::span<const std::pair<std::string_view, std::string>> other) {
  line_ = "\n],\n\"displayTimeUnit\": \"ns\"";
  for (const auto& [name, json] : other) {
    line_ += ",\n";
    append_json_string(line_, name);
    line_ += ": ";
    line_ += json;
  }
  line_ += "\n}\n";
  emit(line_);
}

}  // namespace tav_runtime
