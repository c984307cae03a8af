// The Trace Event Format writer: what it writes reads back as the same
// strings and numbers, whatever bytes the text held, and the pieces make
// one JSON object.
#include "tav_runtime/trace_event_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using tav_runtime::TraceArgs;
using tav_runtime::TraceEventWriter;

// Each case gets its own output string, which must hold one complete JSON string literal for the
// parse below to succeed.
std::string as_json_string(std::string_view text) {
  std::string out;
  tav_runtime::append_json_string(out, text);
  return out;
}

TEST(TraceEventWriter, StringsReadBackAsWrittenAndBadBytesBecomeReplacements) {
  struct Case {
    std::string text;
    std::string reads_back;
  };
  // The explicit length 24 keeps the embedded NUL, which a C string would end at. Each invalid
  // byte comes back as one EF BF BD replacement: the three-byte surrogate gives three, and the
  // four bytes beyond U+10FFFF give four.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {std::string("nul \0 bell \a esc \x1b del \x7f", 24),
       std::string("nul \0 bell \a esc \x1b del \x7f", 24)},
      {"tab\tnewline\ncr\rff\fbs\b", "tab\tnewline\ncr\rff\fbs\b"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // A lone continuation byte, a truncated sequence, an overlong form, a
      // surrogate and a code point beyond U+10FFFF.
      {"a\x80z", "a\xef\xbf\xbdz"},
      {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    const std::string written = as_json_string(c.text);
    SCOPED_TRACE(written);
    // With exceptions off, bad input parses to a discarded value, so is_string fails the case
    // instead of throwing.
    const Json parsed = Json::parse(written, nullptr, false);
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), c.reads_back);
  }
}

// Every value must read back bit-identical, so the writer has to print enough digits for values
// such as 0.1, tiny * 3 and a sum computed at run time.
TEST(TraceEventWriter, NumbersReadBackExactly) {
  const double tiny = std::ldexp(1.0, -20);
  for (const double value : {0.0, 1.0, 0.1, 1.5, 1e-7, 123456.789, 8589934591.999999, tiny * 3,
                             1e20, 0.001 + (0.009 - 0.001)}) {
    std::string out;
    tav_runtime::append_json_number(out, value);
    const Json parsed = Json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_number()) << out;
    EXPECT_EQ(parsed.get<double>(), value) << out;
  }
  for (const double bad :
       {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -0.0}) {
    std::string out;
    tav_runtime::append_json_number(out, bad);
    // Infinity, NaN and negative zero are all written as "0"; JSON has no literal for the first
    // two.
    EXPECT_EQ(out, "0");
  }
}

TEST(TraceEventWriter, EventsOfEachPhaseMakeOneObject) {
  std::string text;
  std::vector<std::size_t> pieces;
  // The output keeps the text and the size of each piece. Returning true tells the writer to go
  // on.
  TraceEventWriter writer([&](std::string_view piece) {
    text += piece;
    pieces.push_back(piece.size());
    return true;
  });
  writer.metadata("process_name", 1, std::nullopt, TraceArgs().text("name", "tool"));
  writer.complete("load", "tav_driver", {1, 7}, 1.5, 2.25,
                  TraceArgs().number("tiles", std::uint64_t{64}).boolean("ok", true));
  writer.instant("fault", "", {2, 1}, 3.0, TraceArgs().raw("detail", R"({"a":[1,2]})"));
  // finish adds top-level members given as raw JSON text, so otherData reads back as an object,
  // not a string.
  writer.finish({{{"otherData", R"({"clock_mhz": 1000})"}}});
  const Json trace = Json::parse(text, nullptr, false);
  ASSERT_TRUE(trace.is_object()) << text;
  EXPECT_EQ(trace["displayTimeUnit"], "ns");
  EXPECT_EQ(trace["otherData"]["clock_mhz"], 1000);
  const Json& events = trace["traceEvents"];
  ASSERT_EQ(events.size(), 3u);
  // Whole-object equality fails on any extra field. So the metadata event, given nullopt for its
  // thread, must have no tid, and the instant with an empty category must have no cat.
  EXPECT_EQ(
      events[0],
      (Json{{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"args", {{"name", "tool"}}}}));
  EXPECT_EQ(events[1], (Json{{"name", "load"},
                             {"cat", "tav_driver"},
                             {"ph", "X"},
                             {"pid", 1},
                             {"tid", 7},
                             {"ts", 1.5},
                             {"dur", 2.25},
                             {"args", {{"tiles", 64}, {"ok", true}}}}));
  EXPECT_EQ(events[2], (Json{{"name", "fault"},
                             {"ph", "i"},
                             {"pid", 2},
                             {"tid", 1},
                             {"ts", 3.0},
                             {"s", "t"},
                             {"args", {{"detail", {{"a", {1, 2}}}}}}}));
  EXPECT_EQ(writer.events(), 3u);
  // One piece per event, so a streaming output never holds the whole file.
  EXPECT_EQ(pieces.size(), 5u);
}

TEST(TraceEventWriter, AnOutputThatRefusesStopsTheWriter) {
  int calls = 0;
  // During the first event the output is called twice: 1 < 2 accepts and 2 < 2 refuses, which
  // stops the writer. The second event and finish never reach the output, so calls stays at 2.
  TraceEventWriter writer([&](std::string_view) { return ++calls < 2; });
  writer.complete("a", "", {1, 1}, 0, 0, TraceArgs());
  EXPECT_TRUE(writer.stopped());
  writer.complete("b", "", {1, 1}, 0, 0, TraceArgs());
  writer.finish();
  EXPECT_EQ(calls, 2);
}

}  // namespace
