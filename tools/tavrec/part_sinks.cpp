// Writing the parts of a recorded run as text and as streamed JSON.
#include "part_sinks.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tavrec {
namespace {

// The name column is padded so totals start at column 22 at any depth: depth 1 indents 2 and pads
// the name to 20.
constexpr int NAME_WIDTH = 22;

// Times print in milliseconds with three decimals, 1500000 ns as 1.500; the note on the wait is
// added only when a signalled register was never read back as done.
std::string totals(const Part& p) {
  std::string out = fmt::format(
      "events {}-{}  {:.3f}-{:.3f} ms  requests {}  reads {}  writes {}  shown {} B  card wrote {} B",
      p.first_event, p.last_event, p.start_ns / 1e6, p.end_ns / 1e6, p.requests, p.reads, p.writes,
      p.digested_bytes, p.card_written_bytes);
  if (p.waited_on && !p.wait_completed) {
    out += fmt::format("  (its wait on 0x{:x} never completed)", *p.waited_on);
  }
  return out;
}

// Times are finite (nanoseconds over a million), so the shortest form fmt
// gives is a JSON number.
std::string json_number(double value) { return fmt::format("{}", value); }

}  // namespace

// dump(-1) writes compactly, false keeps non-ASCII UTF-8 unescaped, and replace puts U+FFFD for
// invalid bytes instead of throwing.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A part's heading is written only when its first step opens; a part with no steps is written as
// one line when it closes.
void TextSink::opened(const Part& part) {
  if (!open_.empty() && !open_.back().named) {
    // The part around this step is named now; its totals follow its steps.
    const Part& around = open_.back().part;
    const int indent = 2 * around.depth;
    write_(fmt::format("{:{}}{:<{}} from event {}, {:.3f} ms\n", "", indent, around.name,
                       NAME_WIDTH - indent, around.first_event, around.start_ns / 1e6));
    open_.back().named = true;
  }
  open_.push_back({part, false});
}

void TextSink::closed(const Part& part) {
  const int indent = 2 * part.depth;
  // A named part already has its heading, so only its totals follow, indented two further to sit
  // under its steps.
  if (!open_.empty() && open_.back().named) {
    write_(fmt::format("{:{}}{:<{}} {}\n", "", indent + 2, "total", NAME_WIDTH - indent - 2,
                       totals(part)));
  } else {
    write_(fmt::format("{:{}}{:<{}} {}\n", "", indent, part.name, NAME_WIDTH - indent,
                       totals(part)));
  }
  if (!open_.empty()) open_.pop_back();
}

namespace {

std::string json_head(const Part& p) {
  return fmt::format("\"name\": {}, \"first_event\": {}, \"start_ms\": {}", json_string(p.name),
                     p.first_event, json_number(p.start_ns / 1e6));
}

std::string json_totals(const Part& p) {
  std::string out = fmt::format(
      "\"last_event\": {}, \"end_ms\": {}, \"requests\": {}, \"reads\": {}, \"writes\": {}, "
      "\"shown_bytes\": {}, \"card_written_bytes\": {}",
      p.last_event, json_number(p.end_ns / 1e6), p.requests, p.reads, p.writes, p.digested_bytes,
      p.card_written_bytes);
  if (p.waited_on) {
    out += fmt::format(", \"wait\": {{\"register\": \"0x{:x}\", \"completed\": {}}}",
                       *p.waited_on, p.wait_completed);
  }
  return out;
}

// 4 spaces at depth 0 for the top "parts" array inside the object main opens, 4 more per level.
std::string json_indent(std::size_t depth) { return std::string(4 + 4 * depth, ' '); }

}  // namespace

void JsonSink::opened(const Part& part) {
  // As in TextSink, a part's object is begun only once a step arrives, since a part without steps
  // is written whole on closing.
  if (!open_.empty() && !open_.back().started) {
    // The part around this step is begun now; its totals end it.
    write_(fmt::format("{{{}, \"parts\": [", json_head(open_.back().part)));
    open_.back().started = true;
  }
  if (open_.empty()) {
    // Commas go before every sibling but the first: first_top_ tracks the top level, first_child
    // each open parent.
    write_(first_top_ ? "\n" : ",\n");
    first_top_ = false;
  } else {
    write_(open_.back().first_child ? "\n" : ",\n");
    open_.back().first_child = false;
  }
  // open_.size() before the push is the new part's own nesting level.
  write_(json_indent(open_.size()));
  open_.push_back({part, false, true});
}

void JsonSink::closed(const Part& part) {
  if (!open_.empty() && open_.back().started) {
    // The part is still on the stack, so open_.size() - 1 is its own level for the closing
    // bracket.
    write_(fmt::format("\n{}], {}}}", json_indent(open_.size() - 1), json_totals(part)));
  } else {
    write_(fmt::format("{{{}, {}}}", json_head(part), json_totals(part)));
  }
  if (!open_.empty()) open_.pop_back();
}

std::string header_text(const tav_record::Header& header) {
  return fmt::format("recording format {} of runtime {}, device {}, package {}\n",
                     header.format_version, printable(header.runtime_version),
                     header.device_node.empty() ? "-" : printable(header.device_node),
                     header.package_digest ? fmt::format("{:016x}", *header.package_digest)
                                           : std::string("-"));
}

// The digest is a quoted string of 16 hex digits, or null when the header has none.
std::string header_json(const tav_record::Header& header) {
  return fmt::format(
      "  \"format_version\": {},\n  \"runtime_version\": {},\n  \"device_node\": {},\n"
      "  \"package_digest\": {},\n",
      header.format_version, json_string(header.runtime_version), json_string(header.device_node),
      header.package_digest ? fmt::format("\"{:016x}\"", *header.package_digest) : "null");
}

}  // namespace tavrec
