// What `tavrec show` makes of recordings a real run would not leave: texts
// with terminal controls, an invocation cut off by a load, a run that ends
// in teardown only, a long wait after a batch, a wait that never completed;
// and that its JSON, written as it goes, is one valid document.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "part_sinks.hpp"
#include "summary.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_testing/memory_probe.hpp"

namespace tavrec_test {
namespace {

using tav_record::Event;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Short names for the two registers that the recordings below write to and read back.
constexpr std::uint32_t A = tav_driver::HSP_SYNC_CONTROL_A;
constexpr std::uint32_t B = tav_driver::HSP_SYNC_CONTROL_B;
// 4u << 20 is 4,194,304 bytes (4 MiB), the size that bring_up_and_load attaches buffer 0 with.
constexpr std::uint32_t TRANSPORT_BYTES = 4u << 20;

// Appends v as four bytes, lowest first: 0x00001000 becomes 00 10 00 00.
void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A request on fd 3, the same 3 that the map and close events below carry, with nothing sent; the
// refused case further down sets result -1 and error 22 on one of these.
tav_record::RequestEvent request(std::uint64_t number) {
  tav_record::RequestEvent e;
  e.fd = 3;
  e.number = number;
  return e;
}

// The sent bytes are four little-endian words, 16 bytes in all: the buffer index, its size, 0x1000
// and 0. In these tests, index 0 with TRANSPORT_BYTES is the load's buffer and index 1 opens a
// session.
Event attach(std::uint32_t index, std::uint32_t size) {
  tav_record::RequestEvent e = request(tav_driver::REQUEST_ATTACH_BUFFER);
  le32(e.sent, index);
  le32(e.sent, size);
  le32(e.sent, 0x1000);
  le32(e.sent, 0);
  return e;
}
Event detach_all() {
  return request(tav_driver::REQUEST_DETACH_ALL_BUFFERS);
}
Event store(std::uint32_t offset, std::uint32_t value) { return tav_record::WriteEvent{offset, value}; }
Event read(std::uint32_t offset, std::uint32_t value) { return tav_record::ReadEvent{offset, value}; }
// from and to are clock readings in ns that bound the poll, and value is what it saw; a poll of A
// that saw 1, as the stuck batch below ends on, leaves the wait open, and a later read of 0
// completes it.
Event poll(std::uint32_t offset, std::uint32_t value, std::int64_t from, std::int64_t to) {
  return tav_record::PollEvent{offset, value, 1000, from, to, 1000};
}
// A clock reading; the Splitter's times count from the first one, so bring_up_and_load's 1,000,000
// becomes 0.
Event now(std::int64_t ns) { return tav_record::NowEvent{ns}; }
// A digest of a whole slot table with every byte set to fill; in bring_up_and_load it follows
// store(A, 1), so the Splitter takes it as a digest of that held signal.
Event slot_table(std::uint8_t fill) {
  return tav_record::DigestEvent{0, 0, tav_record::FIRST_FRAME_OFFSET, 0x1234,
                                 std::vector<std::uint8_t>(tav_record::SLOT_TABLE_BYTES, fill)};
}
// A digest that keeps only a command word, little-endian; with three_phase_call's application,
// word 7 matches the call named run and starts an invocation of it.
Event command_word(std::uint32_t word) {
  tav_record::DigestEvent e{1, 64, tav_record::COMMAND_WORD_BYTES, 0x99, {}};
  le32(e.kept, word);
  return e;
}

// The card's device opened and its window mapped, then a load of one batch.
std::vector<Event> bring_up_and_load() {
  // Open, map, a clock reading and the 4 MiB attach of buffer 0, then one batch: store(A, 1), its
  // slot-table digest, a poll, a read of 0 that completes the wait, and a detach. The tests expect
  // this to close as bring-up, load and the load's batch 0, with no failure.
  return {tav_record::OpenEvent{"/dev/tav0", 2, 3, 0},
          tav_record::MapEvent{3, 0x80000, true, 0},
          now(1'000'000),
          attach(0, TRANSPORT_BYTES),
          store(A, 1),
          slot_table(0),
          poll(A, 1, 1'000'000, 2'000'000),
          read(A, 0),
          detach_all()};
}

// Everything one pass through show gives: both sinks' output, and the parts in closing order,
// where a step closes before the part that holds it.
struct Shown {
  std::string text;
  std::string json;
  std::vector<tavrec::Part> closed;  // in the order they closed
  tavrec::Outcome outcome;
};

// Keeps a copy of each closed part, which has all its counts and times; opened parts carry only
// name, first event and start, so they are ignored.
class Recorder final : public tavrec::PartSink {
 public:
  void opened(const tavrec::Part&) override {}
  void closed(const tavrec::Part& part) override { parts.push_back(part); }
  std::vector<tavrec::Part> parts;
};

// Feeds every event to one Splitter, which hands each part to the text sink, the JSON sink and the
// Recorder; finish must come after the last add, because it closes what is still open, and only
// then are closed and outcome whole.
Shown show(const std::vector<Event>& events, const tav_package::Application* app = nullptr) {
  Shown shown;
  tavrec::TextSink text([&](std::string_view s) { shown.text += s; });
  tavrec::JsonSink json([&](std::string_view s) { shown.json += s; });
  Recorder recorder;
  tavrec::Fanout fanout({&text, &json, &recorder});
  tavrec::Splitter splitter(fanout, app);
  for (const Event& event : events) splitter.add(event);
  shown.outcome = splitter.finish();
  shown.closed = recorder.parts;
  // JsonSink writes the top-level parts without enclosing brackets, as ShowJson's parse into three
  // elements bears out, so the brackets are added here to make one array.
  shown.json = "[" + shown.json + "]";
  return shown;
}

// Depth 0 parts never nest in one another, so their closing order is their order in the run.
std::vector<std::string> top_names(const Shown& shown) {
  std::vector<std::string> names;
  for (const auto& part : shown.closed) {
    if (part.depth == 0) names.push_back(part.name);
  }
  return names;
}

// Returns the first closed part with that name, so a step wins over a same-named part that holds
// it; the pointer points into shown and lives only as long as shown does.
const tavrec::Part* named(const Shown& shown, std::string_view name) {
  for (const auto& part : shown.closed) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

TEST(ShowText, EscapesTerminalControlsFromTheRecording) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain 1.2.3", "plain 1.2.3"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"line\nnext\r", "line\\x0anext\\x0d"},
      {"back\\slash", "back\\\\slash"},
      {"c1 \xc2\x9b" "2J", "c1 \\u009b2J"},
      {"raw \x9b" "2J", "raw \\x9b2J"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(tavrec::printable(c.in), c.out) << c.in;

  // Header fields come from the recording, so header_text must escape them as printable does.
  tav_record::Header header;
  header.runtime_version = "1.0\x1b[2J";
  header.device_node = "/dev/tav0\x1b]2;title\x07";
  const std::string text = tavrec::header_text(header);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_THAT(text, HasSubstr("1.0\\x1b[2J"));
  // header_json gives members without braces and ends ready for one more, so an end member and
  // braces make it an object to parse.
  const std::string json = "{" + tavrec::header_json(header) + "\"end\": 0}";
  EXPECT_EQ(json.find('\x1b'), std::string::npos) << json;
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json;
  // The parsed node equals the raw one, escape byte and all: the JSON keeps the bytes through JSON
  // string escaping rather than printable's text form.
  EXPECT_EQ(parsed["device_node"], header.device_node);
}

// One host call, run, with command word 7 and three phases: a session under this application
// splits into invocations of run.
tav_package::Application three_phase_call() {
  tav_package::Application app;
  tav_package::HostCall call;
  call.name = "run";
  call.command = 7;
  call.phases = 3;
  app.host_exchange.calls.push_back(call);
  return app;
}

TEST(ShowParts, AnInvocationCutOffByALoadStartsAfreshAfterIt) {
  // An invocation owing two of its three phases, then another load, then
  // an acknowledgement: once this read parts that were no longer there.
  const tav_package::Application app = three_phase_call();
  std::vector<Event> events = bring_up_and_load();
  // Session 1: the attach of buffer 1, an A round trip and a B round trip, then the B signal
  // carrying word 7, which starts invoke run #1 with two of its three phases still owed.
  for (const Event& e : {attach(1, 4096), store(A, 5), read(A, 0), store(B, 1), read(B, 0),
                         store(B, 1), command_word(7), read(B, 0)}) {
    events.push_back(e);
  }
  // Only the attach of buffer 0 and the detach from a fresh bring-up and load, with no open, map,
  // clock or batch; the test still expects a second load part between the sessions.
  for (const Event& e : bring_up_and_load()) {
    if (std::holds_alternative<tav_record::RequestEvent>(e)) events.push_back(e);
  }
  // Session 2 with word 7 again: run's count goes on across sessions, so this is #2, and the
  // invocation left short in session 1 must not take this phase.
  for (const Event& e : {attach(1, 4096), store(B, 1), command_word(7), read(B, 0)}) {
    events.push_back(e);
  }
  const Shown shown = show(events, &app);
  std::vector<std::string> invocations;
  for (const auto& part : shown.closed) {
    if (part.depth == 1 && part.name.starts_with("invoke")) invocations.push_back(part.name);
  }
  EXPECT_THAT(invocations, ElementsAre("invoke run #1", "invoke run #2")) << shown.text;
  EXPECT_THAT(top_names(shown), ElementsAre("bring-up", "load", "session", "load", "session 2"))
      << shown.text;
}

TEST(ShowParts, TeardownIsNamedForWhatItIs) {
  struct Case {
    const char* what;
    std::vector<Event> after_load;
    std::vector<std::string> parts;
  };
  // Case one releases the card right after the load. Case two attaches buffer 1 twice, detaching
  // in between, and still shows one session, because no load comes between the attaches, unlike
  // the test above.
  const Case cases[] = {
      {"a run that ends after its load",
       {tav_record::UnmapEvent{0x80000, 0, 0}, tav_record::CloseEvent{3, 0, 0}},
       {"bring-up", "load", "teardown"}},
      {"a session that attaches its pages twice, then the card released",
       {read(B, 0), attach(1, 4096), store(A, 5), read(A, 0), store(B, 1), read(B, 0),
        detach_all(), attach(1, 4096), store(B, 1), read(B, 0), detach_all(),
        tav_record::UnmapEvent{0x80000, 0, 0}, tav_record::CloseEvent{3, 0, 0}},
       {"bring-up", "load", "session", "teardown"}},
  };
  for (const Case& c : cases) {
    std::vector<Event> events = bring_up_and_load();
    events.insert(events.end(), c.after_load.begin(), c.after_load.end());
    const Shown shown = show(events);
    EXPECT_EQ(top_names(shown), c.parts) << c.what << "\n" << shown.text;
    EXPECT_EQ(shown.outcome.failure, std::nullopt) << c.what;
  }
}

TEST(ShowParts, AWaitAfterABatchIsNotInsideIt) {
  std::vector<Event> events = bring_up_and_load();
  // Dropping the detach keeps the load open past the batch.
  events.pop_back();  // the load goes on: a ten second wait on another register
  // The index the long poll is about to get.
  const std::size_t long_wait = events.size();
  // A wait on 0x2000 from 2 ms to 10.002 s. The batch, whose wait completed, closes at this event,
  // so it must end before it and under 1 s, while the load, still open, takes the ten seconds.
  events.push_back(poll(0x2000, 1, 2'000'000, 10'002'000'000));
  events.push_back(read(0x2000, 0));
  events.push_back(detach_all());
  const Shown shown = show(events);
  const tavrec::Part* batch = named(shown, "batch 0");
  ASSERT_NE(batch, nullptr) << shown.text;
  EXPECT_LT(batch->last_event, long_wait);
  EXPECT_LT(batch->end_ns, 1'000'000'000);
  EXPECT_TRUE(batch->wait_completed);
  const tavrec::Part* load = named(shown, "load");
  ASSERT_NE(load, nullptr);
  EXPECT_GE(load->end_ns, 10'000'000'000);
}

TEST(ShowParts, AWaitThatNeverCompletedNamesTheFailedStep) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::string failure;
  };
  std::vector<Event> stuck_batch = bring_up_and_load();
  // Without the read of 0 and the detach, the recording ends on the poll of A that saw 1, so batch
  // 0's wait never completes and finish reports it.
  stuck_batch.resize(stuck_batch.size() - 2);  // no read of 0, no detach
  std::vector<Event> stuck_then_released = stuck_batch;
  // A detach and close after the stuck wait: releasing the card does not complete the wait, so the
  // failure stays the same.
  stuck_then_released.push_back(detach_all());
  stuck_then_released.push_back(tav_record::CloseEvent{3, 0, 0});
  std::vector<Event> stuck_phase = bring_up_and_load();
  // Without an application the session's phases are numbered one after another; this run ends on a
  // poll of B that saw 1, and the failure joins the open parts' names with " / ".
  for (const Event& e : {attach(1, 4096), store(A, 5), read(A, 0), store(B, 1), read(B, 0),
                         store(B, 1), poll(B, 1, 3'000'000, 9'000'000)}) {
    stuck_phase.push_back(e);
  }
  const Case cases[] = {
      {"the recording ends in the wait", stuck_batch,
       "load / batch 0: its wait on 0x302c never completed"},
      {"the host gave up and released the card", stuck_then_released,
       "load / batch 0: its wait on 0x302c never completed"},
      {"a phase of the session", stuck_phase, "session / phase 0: its wait on 0x3030 never completed"},
  };
  for (const Case& c : cases) {
    const Shown shown = show(c.events);
    EXPECT_EQ(shown.outcome.failure, c.failure) << c.what << "\n" << shown.text;
    // The text sink reports the same unfinished wait.
    EXPECT_THAT(shown.text, HasSubstr("never completed")) << c.what;
  }
  // A refused request is the step that failed.
  std::vector<Event> refused = bring_up_and_load();
  // An attach of buffer 1 that the driver refused with result -1 and errno 22; the refusal is the
  // failure, named after the session it opened.
  tav_record::RequestEvent no = std::get<tav_record::RequestEvent>(attach(1, 4096));
  no.result = -1;
  no.error = 22;
  refused.push_back(no);
  EXPECT_EQ(show(refused).outcome.failure, "session: request attach-buffer refused (errno 22)");
  // The plain bring-up and load has its one wait completed and no refused request, so no failure.
  EXPECT_EQ(show(bring_up_and_load()).outcome.failure, std::nullopt);
}

TEST(ShowJson, IsOneDocumentWithStepsInsideTheirParts) {
  const tav_package::Application app = three_phase_call();
  std::vector<Event> events = bring_up_and_load();
  // After an A round trip and a B round trip, the B signal carrying word 7 and the two B signals
  // after it make up the three phases of invoke run #1.
  for (const Event& e : {attach(1, 4096), store(A, 5), read(A, 0), store(B, 1), read(B, 0),
                         store(B, 1), command_word(7), read(B, 0), store(B, 1), read(B, 0),
                         store(B, 1), read(B, 0)}) {
    events.push_back(e);
  }
  const Shown shown = show(events, &app);
  const auto parts = nlohmann::json::parse(shown.json, nullptr, false);
  ASSERT_TRUE(parts.is_array()) << shown.json;
  ASSERT_EQ(parts.size(), 3u) << shown.json;
  EXPECT_EQ(parts[1]["name"], "load");
  EXPECT_EQ(parts[1]["parts"][0]["name"], "batch 0");
  EXPECT_EQ(parts[1]["parts"][0]["wait"]["completed"], true);
  const auto& session = parts[2];
  EXPECT_EQ(session["parts"][0]["name"], "start");
  EXPECT_EQ(session["parts"][1]["name"], "invoke run #1");
  EXPECT_EQ(session["parts"][1]["parts"].size(), 3u) << shown.json;
  // 5 writes: store(A, 5) and four store(B, 1); the digest adds none.
  EXPECT_EQ(session["writes"], 5u);
  // The session is closed by finish, so it runs to the last event.
  EXPECT_EQ(session["last_event"], events.size() - 1);
}

TEST(ShowJson, HoldsNoMoreThanItsOpenPartsHoweverManySteps) {
  // A session of half a million acknowledgements, read from its file: the
  // document is written as it goes, so what is held does not grow with the
  // steps; the reader holds a few chunks.
  std::vector<std::uint8_t> file;
  {
    std::vector<Event> events = bring_up_and_load();
    events.push_back(attach(1, 4096));
    // A million events: each B signal is read back as 0 at once.
    for (int i = 0; i < 500'000; ++i) {
      events.push_back(tav_record::WriteEvent{B, 1});
      events.push_back(tav_record::ReadEvent{B, 0});
    }
    events.push_back(tav_record::CloseEvent{3, 0, 0});
    // Leaving this block frees the events, so only the encoded file stays alive while the probe
    // measures.
    file = tav_record::encode(tav_record::Header{}, events);
  }
  std::uint64_t written = 0;
  std::size_t peak = 0;
  {
    tav_testing::MemoryProbe probe;
    // The sink's output is only counted, so the document's bytes never sit on the heap.
    tavrec::JsonSink json([&](std::string_view s) { written += s.size(); });
    tavrec::Splitter splitter(json);
    auto reader = tav_record::RecordingReader::over(file);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // next gives one chunk of events at a time, and an empty one at the end.
    for (auto events = reader->next(); !events.empty(); events = reader->next()) {
      for (const Event& event : events) splitter.add(event);
    }
    EXPECT_TRUE(reader->ending().complete()) << reader->ending().describe();
    EXPECT_EQ(splitter.finish().failure, std::nullopt);
    peak = probe.peak();
  }
  std::printf("show --json of %zu bytes: %llu bytes written, peak heap %zu bytes (%.3f of the file)\n",
              file.size(), static_cast<unsigned long long>(written), peak,
              static_cast<double>(peak) / static_cast<double>(file.size()));
  EXPECT_GT(written, 50'000'000u);
  // Over 50,000,000 bytes of JSON are written, yet the heap peak must stay below a quarter of the
  // file, so neither the closed parts nor the document can be kept as they go.
  EXPECT_LT(peak, file.size() / 4);
}

}  // namespace
}  // namespace tavrec_test
