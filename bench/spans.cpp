// What spans cost. An unrecorded span (nothing listens) is timed in
// nanoseconds and set against the spans that a 1472-tile load and a small
// host call open, and against the time of that load and call measured in the
// same run: the goal is under 1% of each. Recording a trace of the load
// (streamed to a file as the spans complete) is timed side by side with the
// unrecorded load: the goal is at most 5% more. Each recorded load follows
// an unrecorded one in the same iteration, so that both see the same machine
// (a shared machine's load changes from second to second); the ratio is
// printed in wall time and in the thread's CPU time. Putting the file in
// place (sync and rename) is a cost per run, not per load: printed apart.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/handshake_card.hpp"
#include "common/process_stats.hpp"
#include "common/run.hpp"
#include "tav_driver/device.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_log/span_capture.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_runtime/trace_recorder.hpp"
#include "tav_testing/memory_probe.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const tav_package::Application& application() {
  static const tav_package::Application app = tav_fixtures::canonical_application();
  return app;
}

struct LoadBench {
  LoadBench() : card(tav_bench::handshake_card(true)) {
    auto opened = tav_driver::Device::open(card->settings().node, *card);
    if (!opened) return;
    device.emplace(std::move(*opened));
    auto elf = tav_fixtures::bootloader_elf();
    if (!elf) return;
    auto made = tav_driver::Loader::create(*device, *elf);
    if (made) loader.emplace(std::move(*made));
  }
  bool load() const { return loader && loader->load(application(), 23).has_value(); }

  std::unique_ptr<tav_emulator::Card> card;
  std::optional<tav_driver::Device> device;
  std::optional<tav_driver::Loader> loader;
};

// A started session with one small whole call (64 bytes in, 64 out).
struct CallBench {
  CallBench() : card(tav_bench::handshake_card(true)) {
    auto opened = tav_driver::Device::open(card->settings().node, *card);
    if (!opened) return;
    device.emplace(std::move(*opened));
    tav_package::HostExchange exchange;
    exchange.command_page = 0;
    exchange.pages = {{0, 64}, {1, 4096}};
    exchange.attach_order = {0, 1};
    tav_package::HostCall call;
    call.name = "small";
    call.command = 1;
    call.phases = 2;
    call.inputs = {{1, 0, 0, 64}};
    call.input_batch_ends = {1};
    call.outputs = {{1, 2048, 0, 64}};
    call.output_batch_ends = {1};
    exchange.calls = {call};
    auto made = tav_driver::HostSession::create(*device, exchange);
    if (!made) return;
    session.emplace(std::move(*made));
    if (!session->start()) session.reset();
  }
  bool invoke() { return session && session->invoke("small", input).has_value(); }

  std::unique_ptr<tav_emulator::Card> card;
  std::optional<tav_driver::Device> device;
  std::optional<tav_driver::HostSession> session;
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(64, 0x5A);
};

double span_ns = 0;
double load_seconds = 0;
double recorded_load_seconds = 0;
double paired_load_seconds = 0;  // the unrecorded loads between the recorded ones
double recorded_load_cpu = 0;
double paired_load_cpu = 0;
double commit_seconds = 0;
double call_seconds = 0;
std::size_t spans_per_load = 0;
std::size_t spans_per_call = 0;

// Spans (and card intervals) that one run of `work` opens.
template <typename Work>
std::size_t spans_opened(Work&& work) {
  tav_log::ScopedSpanCapture capture;
  work();
  return capture.spans().size();
}

void BM_UnrecordedSpan(benchmark::State& state) {
  std::uint64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    tav_log::Span span = TAV_SPAN("tav_driver", "batch", tav_log::number("batch", n),
                                  tav_log::number("first_tile", n * 64));
    benchmark::DoNotOptimize(span);
    ++n;
  }
  span_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
            static_cast<double>(state.iterations());
}

void BM_Load(benchmark::State& state) {
  LoadBench bench;
  if (!bench.load()) {
    state.SkipWithError("no load on the emulated card");
    return;
  }
  spans_per_load = spans_opened([&] { (void)bench.load(); });
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool loaded = bench.load();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!loaded) state.SkipWithError("load failed");
  }
  load_seconds = seconds / static_cast<double>(state.iterations());
  state.counters["spans"] = static_cast<double>(spans_per_load);
}

// The same load with every span recorded into a fresh trace file, streamed
// as the spans complete and committed at the end (as a tool's main does).
void BM_LoadRecorded(benchmark::State& state) {
  LoadBench bench;
  if (!bench.load()) {
    state.SkipWithError("no load on the emulated card");
    return;
  }
  tav_emulator::Card* card = bench.card.get();
  const std::string trace_path = "/tmp/bench_spans_trace_" + std::to_string(::getpid()) + ".json";
  double seconds = 0;
  double plain_seconds = 0;
  double cpu = 0;
  double plain_cpu = 0;
  std::size_t trace_bytes = 0;
  bool ok = true;
  const auto plain = [&] {
    const auto start = Clock::now();
    const double cpu_start = tav_bench::thread_seconds();
    ok = bench.load() && ok;
    plain_cpu += tav_bench::thread_seconds() - cpu_start;
    plain_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  };
  const auto recorded = [&] {
    const auto start = Clock::now();
    const double cpu_start = tav_bench::thread_seconds();
    auto file = tav_os::AtomicFile::create(trace_path);
    if (!file) {
      ok = false;
      return;
    }
    tav_runtime::TraceRecorder recorder(
        [card] { return card->now(); }, "bench",
        [&](std::string_view text) { return file->append(text).has_value(); });
    tav_log::SpanRecorder* previous = tav_log::set_span_recorder(&recorder);
    ok = bench.load() && ok;
    tav_log::set_span_recorder(previous);
    recorder.finish();
    trace_bytes = file->size();
    cpu += tav_bench::thread_seconds() - cpu_start;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    // Syncing and renaming the file happens once per run, whatever the
    // run did: timed apart.
    const auto committing = Clock::now();
    ok = file->commit().has_value() && ok;
    commit_seconds += std::chrono::duration<double>(Clock::now() - committing).count();
  };
  // Which of the two goes first alternates, so neither always follows the
  // other's file commit.
  bool recorded_first = false;
  for (auto _ : state) {
    if (recorded_first) {
      recorded();
      plain();
    } else {
      plain();
      recorded();
    }
    recorded_first = !recorded_first;
    if (!ok) {
      state.SkipWithError("load or trace failed");
      break;
    }
  }
  commit_seconds /= static_cast<double>(state.iterations());
  std::remove(trace_path.c_str());
  const auto iterations = static_cast<double>(state.iterations());
  recorded_load_seconds = seconds / iterations;
  paired_load_seconds = plain_seconds / iterations;
  recorded_load_cpu = cpu / iterations;
  paired_load_cpu = plain_cpu / iterations;
  state.counters["trace_bytes"] = static_cast<double>(trace_bytes);
  state.counters["ratio_to_unrecorded"] = seconds / plain_seconds;
  state.counters["cpu_ratio_to_unrecorded"] = cpu / plain_cpu;
}

void BM_InvokeSmall(benchmark::State& state) {
  CallBench bench;
  if (!bench.invoke()) {
    state.SkipWithError("no session on the emulated card");
    return;
  }
  spans_per_call = spans_opened([&] { (void)bench.invoke(); });
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool invoked = bench.invoke();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!invoked) state.SkipWithError("invoke failed");
  }
  call_seconds = seconds / static_cast<double>(state.iterations());
  state.counters["spans"] = static_cast<double>(spans_per_call);
}

// The peak heap of 100,000 small invocations in a row, with every span
// recorded into a streamed trace file (argument 1) and without (0): a long
// run's trace must cost bounded memory.
constexpr int MANY = 100'000;
std::size_t many_peak[2] = {0, 0};

void BM_ManyInvocationsPeakHeap(benchmark::State& state) {
  const bool recorded = state.range(0) == 1;
  CallBench bench;
  if (!bench.invoke()) {
    state.SkipWithError("no session on the emulated card");
    return;
  }
  tav_emulator::Card* card = bench.card.get();
  const std::string trace_path = "/tmp/bench_spans_many_" + std::to_string(::getpid()) + ".json";
  for (auto _ : state) {
    tav_testing::MemoryProbe probe;
    std::optional<tav_os::AtomicFile> file;
    std::optional<tav_runtime::TraceRecorder> recorder;
    tav_log::SpanRecorder* previous = nullptr;
    if (recorded) {
      auto created = tav_os::AtomicFile::create(trace_path);
      if (!created) {
        state.SkipWithError("cannot create the trace file");
        break;
      }
      file.emplace(std::move(*created));
      recorder.emplace([card] { return card->now(); }, "bench",
                       [&](std::string_view text) { return file->append(text).has_value(); });
      previous = tav_log::set_span_recorder(&*recorder);
    }
    bool ok = true;
    for (int n = 0; n < MANY && ok; ++n) ok = bench.invoke();
    if (recorded) {
      tav_log::set_span_recorder(previous);
      recorder->finish();
      state.counters["trace_bytes"] = static_cast<double>(file->size());
      ok = ok && file->commit().has_value();
    }
    if (!ok) state.SkipWithError("invocations or trace failed");
    many_peak[recorded ? 1 : 0] = probe.peak();
  }
  std::remove(trace_path.c_str());
  state.counters["peak_heap_bytes"] = static_cast<double>(many_peak[recorded ? 1 : 0]);
}

BENCHMARK(BM_UnrecordedSpan);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoadRecorded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_InvokeSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ManyInvocationsPeakHeap)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  if (span_ns > 0 && load_seconds > 0 && call_seconds > 0) {
    const double load_share = span_ns * 1e-9 * static_cast<double>(spans_per_load) / load_seconds;
    const double call_share = span_ns * 1e-9 * static_cast<double>(spans_per_call) / call_seconds;
    std::printf("unrecorded span: %.2f ns\n", span_ns);
    std::printf("1472-tile load: %zu spans, %.0f ns of %.2f ms = %.6f%% (goal < 1%%)\n",
                spans_per_load, span_ns * static_cast<double>(spans_per_load), load_seconds * 1e3,
                load_share * 100);
    std::printf("small call: %zu spans, %.0f ns of %.2f us = %.3f%% (goal < 1%%)\n", spans_per_call,
                span_ns * static_cast<double>(spans_per_call), call_seconds * 1e6,
                call_share * 100);
  }
  if (paired_load_seconds > 0 && recorded_load_seconds > 0) {
    std::printf(
        "load recorded: %.2f ms against %.2f ms unrecorded (interleaved), ratio %.3fx "
        "(goal <= 1.05x); in CPU time %.2f ms against %.2f ms, ratio %.3fx\n",
        recorded_load_seconds * 1e3, paired_load_seconds * 1e3,
        recorded_load_seconds / paired_load_seconds, recorded_load_cpu * 1e3, paired_load_cpu * 1e3,
        recorded_load_cpu / paired_load_cpu);
    std::printf("and once per run: syncing and renaming the trace file, %.2f ms\n",
                commit_seconds * 1e3);
  }
  if (many_peak[0] > 0 && many_peak[1] > 0) {
    const double mib = 1024.0 * 1024.0;
    std::printf(
        "%d small invocations: peak heap %.2f MiB recorded against %.2f MiB unrecorded, "
        "%.2f MiB more (goal < 64 MiB more)\n",
        MANY, static_cast<double>(many_peak[1]) / mib, static_cast<double>(many_peak[0]) / mib,
        (static_cast<double>(many_peak[1]) - static_cast<double>(many_peak[0])) / mib);
  }
  return 0;
}
