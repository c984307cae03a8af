// The trace file: its form (events of each phase, times in microseconds with
// fractions, process and thread names), and the trace of a load on the
// emulated card, passing and failing, with the card's side in it.
#include "tav_runtime/trace_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/trace_checks.hpp"
#include "tav_driver/device.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/timeline.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_runtime/trace_recorder.hpp"

namespace {

using namespace std::chrono_literals;
using tav_trace_checks::Json;
using tav_trace_checks::named;
using tav_trace_checks::pid_of;
using tav_trace_checks::slices;

// An error type with only display(); its text is what a failed span records under "error".
struct Failure {
  std::string display() const {
    return "device timeout: HSP register 0x302c: expected 0, observed 1";
  }
};

// Installs a recorder writing into a string for the test's lifetime.
struct Recording {
  // text is declared before recorder and recorder before previous, so the output lambda's target
  // exists first, and set_span_recorder runs only after the recorder is built. Reordering these
  // fields breaks that.
  explicit Recording(tav_runtime::TraceRecorder::Clock clock,
                     tav_runtime::TraceRecorder::Options options = {})
      : recorder(
            std::move(clock), "tool",
            [this](std::string_view piece) {
              text += piece;
              return true;
            },
            std::move(options)),
        previous(tav_log::set_span_recorder(&recorder)) {}
  // Puts the previous recorder back even when trace() was never reached, for example after an
  // ASSERT returned early.
  ~Recording() { tav_log::set_span_recorder(previous); }
  // Ends the recording and parses what was written.
  Json trace() {
    // The recorder is detached before finish, so no span records into a finished recorder.
    tav_log::set_span_recorder(previous);
    recorder.finish();
    return Json::parse(text);
  }

  std::string text;
  tav_runtime::TraceRecorder recorder;
  tav_log::SpanRecorder* previous;
};

// The clock starts at 1000ns and the earliest time becomes 0, so ts in microseconds is (t - 1000)
// / 1000. Outer runs from 1000 to 6000ns (ts 0, dur 5.0), inner from 2500 to 3750 (1.5, 1.25), the
// interval from 2600 to 3000 (1.6, 0.4), and the fault is at 3100 (2.1).
TEST(TraceFile, WritesPhasesNamesAndMicrosecondsWithFractions) {
  std::chrono::nanoseconds now = 1000ns;
  Json trace;
  {
    Recording recording([&] { return now; });
    {
      tav_log::Span outer =
          TAV_SPAN("tav_driver", "load application", tav_log::number("tiles", 64));
      now = 2500ns;
      {
        tav_log::Span inner =
            TAV_SPAN("tav_driver", "mark wait", tav_log::text("register", "0x302c"));
        now = 3750ns;
        (void)inner.end(std::expected<void, Failure>(std::unexpected(Failure{})));
      }
      now = 6000ns;
    }
    TAV_INTERVAL(tav_emulator::timeline::PROCESS, "HSP 0x302c", "mark 1", 2600ns, 3000ns,
                 tav_log::number("mark", 1));
    // An interval without an end is written as an instant event on the card's process.
    TAV_INTERVAL(tav_emulator::timeline::PROCESS, "faults", "card fault", 3100ns, std::nullopt,
                 tav_log::text("reason", "never cleared"));
    // Opened at 6000ns and still open when trace() runs. It is written as unfinished, ending at
    // 5.0 µs, the latest time recorded, although the clock then reads 7000ns.
    tav_log::Span left_open = TAV_SPAN("tav_driver", "invoke");
    now = 7000ns;
    trace = recording.trace();
  }
  tav_trace_checks::expect_viewable(trace);
  EXPECT_EQ(trace["displayTimeUnit"], "ns");

  const std::optional<std::uint64_t> host = pid_of(trace, "tool");
  const std::optional<std::uint64_t> card = pid_of(trace, "TAV card (emulated)");
  ASSERT_TRUE(host && card);
  EXPECT_NE(*host, *card);

  const std::vector<Json> host_slices = slices(trace, *host);
  ASSERT_EQ(host_slices.size(), 3u);
  const Json& outer = host_slices[0];
  EXPECT_EQ(outer["name"], "load application");
  EXPECT_EQ(outer["cat"], "tav_driver");
  EXPECT_DOUBLE_EQ(outer["ts"].get<double>(), 0.0);  // the earliest time is the origin
  EXPECT_DOUBLE_EQ(outer["dur"].get<double>(), 5.0);
  EXPECT_EQ(outer["args"]["tiles"], 64);
  const Json& inner = host_slices[1];
  EXPECT_DOUBLE_EQ(inner["ts"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(inner["dur"].get<double>(), 1.25);
  EXPECT_EQ(inner["args"]["register"], "0x302c");
  EXPECT_EQ(inner["args"]["error"], "device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_FALSE(outer["args"].contains("error"));
  const Json& open = host_slices[2];
  EXPECT_EQ(open["name"], "invoke");
  EXPECT_EQ(open["args"]["unfinished"], true);
  EXPECT_DOUBLE_EQ(open["ts"].get<double>() + open["dur"].get<double>(), 5.0)
      << "an open span reaches the latest time recorded";

  const std::vector<Json> card_slices = slices(trace, *card);
  ASSERT_EQ(card_slices.size(), 1u);
  EXPECT_DOUBLE_EQ(card_slices[0]["ts"].get<double>(), 1.6);
  EXPECT_DOUBLE_EQ(card_slices[0]["dur"].get<double>(), 0.4);
  bool instant = false;
  std::set<std::string> threads;
  for (const Json& event : trace["traceEvents"]) {
    if (event["ph"] == "i") {
      instant = true;
      EXPECT_EQ(event["pid"], *card);
      EXPECT_EQ(event["args"]["reason"], "never cleared");
      EXPECT_DOUBLE_EQ(event["ts"].get<double>(), 2.1);
    }
    if (event["ph"] == "M" && event["name"] == "thread_name")
      threads.insert(event["args"]["name"].get<std::string>());
  }
  EXPECT_TRUE(instant);
  // Host spans sit on "main", and each interval's track name becomes a thread of the card's
  // process.
  EXPECT_EQ(threads, (std::set<std::string>{"main", "HSP 0x302c", "faults"}));
}

// The directory does not exist, so the warning callback gets the path and reason, nothing is
// recorded, and spans are turned off globally.
TEST(TraceFile, UnwritablePathIsReportedOnceAndRecordsNothing) {
  std::vector<std::string> warnings;
  {
    tav_runtime::TraceFile file("/nonexistent-directory/trace.json", "tool",
                                [&](const std::string& path, const std::string& reason) {
                                  warnings.push_back(path + ": " + reason);
                                });
    EXPECT_FALSE(file.recording());
    EXPECT_FALSE(tav_log::spans_enabled());
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "/nonexistent-directory/trace.json: no such directory: /nonexistent-directory"});
}

// The canonical application (1472 tiles) loaded on an emulated card that
// follows only the handshake, traced on the card's clock.
struct TracedLoad {
  // Settings go straight to make_card, so a test can add stuck marks. The loader model is then
  // told not to check the transport or keep tile memory.
  explicit TracedLoad(tav_emulator::Settings settings = {}) {
    card = tav_emulator::make_card(settings);
    tav_emulator::LoaderModelOptions options;
    options.check_transport = false;
    options.keep_tile_memory = false;
    card->find_peripheral<tav_emulator::LoaderModel>()->set_options(options);
  }

  [[nodiscard]] std::expected<void, tav_driver::DriverError> load() {
    auto device = tav_driver::Device::open(card->settings().node, *card);
    if (!device) return std::unexpected(device.error());
    auto elf = tav_fixtures::bootloader_elf();
    // EXPECT, not ASSERT, because gtest's ASSERT returns from the function and only compiles in
    // functions returning void.
    EXPECT_TRUE(elf.has_value());
    auto loader = tav_driver::Loader::create(*device, *elf);
    if (!loader) return std::unexpected(loader.error());
    return loader->load(application(), 23);
  }

  // The function-local static builds the canonical application once and shares it across tests.
  static const tav_package::Application& application() {
    static const tav_package::Application app = tav_fixtures::canonical_application();
    return app;
  }

  std::unique_ptr<tav_emulator::Card> card;
};

TEST(TraceFile, LoadShowsItsBatchesThenTheThreeMarksAndTheCardsSide) {
  TracedLoad load;
  Json trace;
  {
    // The recorder reads the card's clock, so host spans and card intervals share one time base.
    Recording recording([&] { return load.card->now(); });
    ASSERT_TRUE(load.load());
    trace = recording.trace();
  }
  tav_trace_checks::expect_viewable(trace);
  const std::vector<Json> host = slices(trace, *pid_of(trace, "tool"));
  const std::vector<Json> loads = named(host, "load application");
  ASSERT_EQ(loads.size(), 1u);
  // The load's steps, in the order they were opened, all inside the load.
  const std::set<std::string> steps = {"install bootloader", "batch", "before execute sentinel",
                                       "execute mark", "final mark"};
  std::vector<Json> children;
  for (const Json& event : host) {
    if (!steps.contains(event["name"].get<std::string>())) continue;
    EXPECT_TRUE(tav_trace_checks::within(event, loads[0])) << event.dump();
    children.push_back(event);
  }
  std::vector<std::string> names;
  for (const Json& child : children) names.push_back(child["name"]);
  std::vector<std::string> expected = {"install bootloader"};
  // 23 batches, matching the batch count passed to load.
  for (int i = 0; i < 23; ++i) expected.push_back("batch");
  expected.insert(expected.end(), {"before execute sentinel", "execute mark", "final mark"});
  EXPECT_EQ(names, expected);
  // children[0] is "install bootloader", so batch i sits at 1 + i with its batch argument equal to
  // i.
  for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(children[1 + i]["args"]["batch"], i);
  EXPECT_EQ(named(host, "autoloader operation").size(), 2u);
  EXPECT_EQ(named(host, "fill batch").size(), 23u);
  const std::vector<Json> waits = named(host, "mark wait");
  // Every one of the 26 mark waits must succeed on register 0x302c after at least one poll;
  // "succeeded" is the string "true", not a JSON boolean.
  EXPECT_EQ(waits.size(), 26u);
  for (const Json& wait : waits) {
    EXPECT_EQ(wait["args"]["register"], "0x302c");
    EXPECT_EQ(wait["args"]["succeeded"], "true");
    EXPECT_GE(wait["args"]["polls"].get<int>(), 1);
  }

  const std::vector<Json> card = slices(trace, *pid_of(trace, "TAV card (emulated)"));
  std::vector<Json> batches;
  for (const Json& event : card) {
    // Card-side batch intervals are told apart by their framed_bytes argument, whatever their
    // name.
    if (event["args"].contains("framed_bytes")) batches.push_back(event);
  }
  ASSERT_EQ(batches.size(), 23u);
  EXPECT_EQ(batches[0]["args"]["tiles"], 64);
  EXPECT_GT(batches[0]["args"]["framed_bytes"].get<std::uint64_t>(), 64u * 1024u);
  EXPECT_EQ(named(card, "autoloader busy: prefix").size(), 1u);
  EXPECT_EQ(named(card, "autoloader busy: tile memory").size(), 1u);
  // 23 batch marks, the execute mark and the final mark, each answered.
  EXPECT_EQ(named(card, "mark 1").size(), 24u);
  ASSERT_EQ(named(card, "mark 23").size(), 1u);
  EXPECT_EQ(named(card, "mark 23")[0]["args"]["register"], "0x302c");
}

TEST(TraceFile, FailingLoadShowsTheFailedSpansAndTheCardFault) {
  tav_emulator::Settings settings;
  settings.stuck_marks.push_back({0x302C, 1, 6});  // the sixth batch is never answered
  TracedLoad load(settings);
  Json trace;
  {
    Recording recording([&] { return load.card->now(); });
    auto loaded = load.load();
    ASSERT_FALSE(loaded);
    trace = recording.trace();
  }
  tav_trace_checks::expect_viewable(trace);
  const std::vector<Json> host = slices(trace, *pid_of(trace, "tool"));
  const std::vector<Json> batches = named(host, "batch");
  // Batches 0 to 4 succeed, and the sixth (index 5) carries the error. The load's own error is the
  // same text, prefixed with "bootloader batch 5".
  ASSERT_EQ(batches.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(batches[i]["args"].contains("error"));
  const std::string error = batches[5]["args"]["error"];
  EXPECT_EQ(
      error.rfind("device timeout: bootloader batch 5: device timeout: HSP register 0x302c", 0), 0u)
      << error;
  EXPECT_EQ(named(host, "load application")[0]["args"]["error"], error);
  // The last mark wait is the failed one. It polled more than once and lies inside the failing
  // batch.
  const Json failed_wait = named(host, "mark wait").back();
  EXPECT_EQ(failed_wait["args"]["succeeded"], "false");
  EXPECT_GT(failed_wait["args"]["polls"].get<int>(), 1);
  EXPECT_TRUE(tav_trace_checks::within(failed_wait, batches[5]));
  // The load stops at the failed batch, so no final mark is ever opened.
  EXPECT_TRUE(named(host, "final mark").empty());

  bool fault = false;
  for (const Json& event : trace["traceEvents"]) {
    if (event["ph"] != "i") continue;
    fault = true;
    EXPECT_EQ(event["pid"], *pid_of(trace, "TAV card (emulated)"));
    EXPECT_EQ(event["name"], "card fault");
    EXPECT_NE(event["args"]["reason"].get<std::string>().find("never cleared"), std::string::npos);
    // 1e-3 µs is one nanosecond of slack, the same rounding allowance within uses.
    EXPECT_LE(event["ts"].get<double>(), failed_wait["ts"].get<double>() + 1e-3)
        << "the card faulted before the host began to wait";
  }
  EXPECT_TRUE(fault);
}

}  // namespace
