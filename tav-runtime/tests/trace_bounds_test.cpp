// What a long run's trace costs and how it keeps time: memory stays bounded
// however many spans pass, a span that holds too many is marked where its
// children were dropped, and a span that crosses the emulated card's
// selection and release keeps its true length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "common/trace_checks.hpp"
#include "tav_driver/platform.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/timeline.hpp"
#include "tav_runtime/trace_file.hpp"
#include "tav_runtime/trace_recorder.hpp"
#include "tav_testing/memory_probe.hpp"

namespace {

using namespace std::chrono_literals;
using tav_trace_checks::Json;
using tav_trace_checks::named;
using tav_trace_checks::pid_of;
using tav_trace_checks::slices;

// What a small invocation records: a span with three steps inside, and
// two intervals on the card's side.
void invocation(std::uint64_t n, std::chrono::nanoseconds& now) {
  tav_log::Span invoke = TAV_SPAN("tav_driver", "invoke", tav_log::text("call", "run"),
                                  tav_log::number("invocation", n));
  for (const char* step : {"copy inputs", "phase", "capture outputs"}) {
    tav_log::Span inner = TAV_SPAN("tav_driver", step);
    now += 100ns;
  }
  TAV_INTERVAL(tav_emulator::timeline::PROCESS, "host exchange", "run phase 0", now - 250ns,
               now - 50ns, tav_log::text("call", "run"));
  TAV_INTERVAL(tav_emulator::timeline::PROCESS, "HSP 0x3030", "mark 1", now - 40ns, now - 10ns);
  now += 100ns;
}

// Peak heap while recording `count` invocations into a trace whose text is
// only counted.
std::size_t peak_for(std::uint64_t count, std::size_t& bytes) {
  std::chrono::nanoseconds now{0};
  tav_testing::MemoryProbe probe;
  {
    tav_runtime::TraceRecorder recorder([&] { return now; }, "tool",
                                        [&](std::string_view text) {
                                          bytes += text.size();
                                          return true;
                                        });
    tav_log::SpanRecorder* previous = tav_log::set_span_recorder(&recorder);
    for (std::uint64_t n = 0; n < count; ++n) invocation(n, now);
    tav_log::set_span_recorder(previous);
    recorder.finish();
  }
  return probe.peak();
}

TEST(TraceBounds, ALongRunCostsNoMoreMemoryThanAShortOne) {
  std::size_t short_bytes = 0;
  std::size_t long_bytes = 0;
  const std::size_t short_peak = peak_for(1'000, short_bytes);
  const std::size_t long_peak = peak_for(100'000, long_bytes);
  EXPECT_GT(long_bytes, 90 * short_bytes) << "the long run's events were all written";
  // Kept whole, 100,000 invocations hold over 100 MB of spans.
  EXPECT_LT(long_peak, short_peak + 64 * 1024) << short_peak << " then " << long_peak;
  EXPECT_LT(long_peak, 1u << 20);
}

TEST(TraceBounds, ASpanHoldingTooManyIsMarkedWhereItsChildrenWereDropped) {
  std::chrono::nanoseconds now{0};
  std::string text;
  tav_runtime::TraceRecorder::Options options;
  options.max_held = 50;
  tav_runtime::TraceRecorder recorder([&] { return now; }, "tool",
                                      [&](std::string_view piece) {
                                        text += piece;
                                        return true;
                                      },
                                      options);
  tav_log::SpanRecorder* previous = tav_log::set_span_recorder(&recorder);
  {
    tav_log::Span load = TAV_SPAN("tav_driver", "load application");
    for (int i = 0; i < 200; ++i) {
      tav_log::Span batch = TAV_SPAN("tav_driver", "batch", tav_log::number("batch", i));
      now += 10ns;
    }
  }
  // Room again once the outermost span is written.
  { tav_log::Span after = TAV_SPAN("tav_driver", "after"); }
  tav_log::set_span_recorder(previous);
  recorder.finish();

  const Json trace = Json::parse(text);
  tav_trace_checks::expect_viewable(trace);
  const std::vector<Json> host = slices(trace, *pid_of(trace, "tool"));
  EXPECT_EQ(named(host, "load application").size(), 1u);
  EXPECT_EQ(named(host, "batch").size(), 49u);
  EXPECT_EQ(named(host, "after").size(), 1u);
  EXPECT_EQ(recorder.dropped(), 151u);
  std::size_t marks = 0;
  for (const Json& event : trace["traceEvents"]) {
    if (event["name"] != "spans dropped") continue;
    ++marks;
    EXPECT_EQ(event["ph"], "i");
    EXPECT_EQ(event["args"]["dropped"], 151);
    EXPECT_DOUBLE_EQ(event["ts"].get<double>(), 0.49) << "where the first one was dropped";
  }
  EXPECT_EQ(marks, 1u);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The card is selected and released while a span is open: the span's
// length is the real time before, the card's (virtual) time while it is
// selected, and the real time after, and the card's interval sits inside it.
TEST(TraceBounds, ASpanCrossingTheCardsSelectionAndReleaseKeepsItsLength) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("trace_clock_" + std::to_string(::getpid()));
  { std::ofstream(path) << "old"; }
  auto card = tav_emulator::make_card();  // virtual clock
  {
    tav_runtime::TraceFile file(path.string(), "tool");
    ASSERT_TRUE(file.recording());
    {
      tav_log::Span outer = TAV_SPAN("tav_driver", "outer");
      std::this_thread::sleep_for(2ms);
      tav_driver::set_process_platform(card.get());
      {
        tav_log::Span on_card = TAV_SPAN("tav_driver", "on the card");
        const std::chrono::nanoseconds start = card->now();
        card->sleep(5ms);
        TAV_INTERVAL(tav_emulator::timeline::PROCESS, "load protocol", "batch 0", start,
                     card->now());
      }
      tav_driver::set_process_platform(nullptr);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(slurp(path), "old") << "the trace appears only when complete";
  }
  const Json trace = Json::parse(slurp(path));
  tav_trace_checks::expect_viewable(trace);
  const std::vector<Json> outer = named(slices(trace, *pid_of(trace, "tool")), "outer");
  ASSERT_EQ(outer.size(), 1u);
  const double length = outer[0]["dur"].get<double>();
  EXPECT_GE(length, 8000.0);
  EXPECT_LT(length, 1e6) << "no jump between the clocks";
  const std::vector<Json> batch =
      named(slices(trace, *pid_of(trace, std::string(tav_emulator::timeline::PROCESS))), "batch 0");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_DOUBLE_EQ(batch[0]["dur"].get<double>(), 5000.0);
  EXPECT_GE(batch[0]["ts"].get<double>(), 2000.0);
  EXPECT_TRUE(tav_trace_checks::within(batch[0], outer[0]));
  const std::vector<Json> on_card = named(slices(trace, *pid_of(trace, "tool")), "on the card");
  ASSERT_EQ(on_card.size(), 1u);
  EXPECT_DOUBLE_EQ(on_card[0]["dur"].get<double>(), 5000.0) << "the card's clock while selected";
  std::filesystem::remove(path);
}

}  // namespace
