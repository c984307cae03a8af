// The canonical load (1472 tiles, 23 batches) on 1, 2 and 4 emulated cards
// of one host at once, one thread per card, against the same loads one after
// another, in the same run. The cards are the complete emulated card (every
// model, tile memory) with the binding rules on, as a user runs them;
// rules=off runs the same with the rules off. Counter ratio_to_sequential
// (concurrent time over sequential time; the goal at 2 cards on a 2-core
// machine is at most 0.6) and cpu_share (the process's CPU time over the
// wall time of the rounds: near the number of cards when the cards run in
// parallel, near 1 or less when the machine has no core to spare, which
// makes the ratio meaningless), and blocked_per_load and preempted_per_load
// (the loading threads' voluntary and involuntary context switches: a load
// that waits for another card's (a lock, the address space) blocks; one that
// only waits for a core is preempted).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/run.hpp"
#include "tav_emulator/emulated_host.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's voluntary and involuntary context switches so far.
struct Switches {
  std::int64_t blocked = 0;
  std::int64_t preempted = 0;
};
Switches thread_switches() {
  rusage usage{};
  (void)::getrusage(RUSAGE_THREAD, &usage);
  return Switches{usage.ru_nvcsw, usage.ru_nivcsw};
}

// CPU time of every thread of the process.
double process_cpu_seconds() {
  timespec now{};
  (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const tav_package::Application& application() {
  static const tav_package::Application app = tav_fixtures::canonical_application();
  return app;
}

// A host of `cards` cards, each with its runtime open.
struct BenchHost {
  BenchHost(std::size_t count, bool rules) {
    auto settings = tav_emulator::parse_host_settings("cards=" + std::to_string(count) +
                                                      (rules ? ",rules=on" : ",rules=off"));
    if (!settings) {
      error = settings.error();
      return;
    }
    host = std::make_unique<tav_emulator::EmulatedHost>(std::move(*settings));
    tav_runtime::Runtime::OpenOptions options;
    options.platform = host.get();
    const std::vector<tav_driver::CardEntry> cards =
        host->served_cards().value_or(std::vector<tav_driver::CardEntry>{});
    for (const tav_driver::CardEntry& card : cards) {
      auto runtime = tav_runtime::Runtime::open(card, tav_fixtures::r340_init_image(), options);
      if (!runtime) {
        error = runtime.error().display();
        return;
      }
      runtimes.push_back(std::move(*runtime));
    }
  }
  std::unique_ptr<tav_emulator::EmulatedHost> host;
  std::vector<tav_runtime::Runtime> runtimes;
  std::string error;
};

// One load; adds the thread's context switches during it to `switches`.
[[nodiscard]] std::optional<std::string> load(const tav_runtime::Runtime& runtime,
                                              const std::vector<std::uint8_t>& bootloader,
                                              Switches& switches) {
  const Switches before = thread_switches();
  auto loaded = runtime.load(application(), bootloader, 23);
  const Switches after = thread_switches();
  switches.blocked += after.blocked - before.blocked;
  switches.preempted += after.preempted - before.preempted;
  if (!loaded) return loaded.error().display();
  return std::nullopt;
}

// Seconds per round and CPU time over wall time, by (cards, rules,
// concurrent).
std::map<std::tuple<std::int64_t, bool, bool>, double> seconds_per_round;
std::map<std::tuple<std::int64_t, bool, bool>, double> cpu_share;

// Arguments: cards, rules (1 on, 0 off), concurrent (1: one thread per card
// at once; 0: one load after another on this thread).
void BM_Loads(benchmark::State& state) {
  const auto cards = static_cast<std::size_t>(state.range(0));
  const bool rules = state.range(1) == 1;
  const bool concurrent = state.range(2) == 1;
  const auto bootloader = tav_fixtures::bootloader_elf();
  if (!bootloader) {
    state.SkipWithError("no bootloader");
    return;
  }
  BenchHost bench(cards, rules);
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  std::vector<std::optional<std::string>> errors(cards);
  std::vector<Switches> switches(cards);
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    if (concurrent) {
      std::latch ready(static_cast<std::ptrdiff_t>(cards));
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < cards; ++i) {
        threads.emplace_back([&, i] {
          ready.arrive_and_wait();
          errors[i] = load(bench.runtimes[i], *bootloader, switches[i]);
        });
      }
      for (std::thread& t : threads) t.join();
    } else {
      for (std::size_t i = 0; i < cards; ++i) {
        errors[i] = load(bench.runtimes[i], *bootloader, switches[i]);
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu_seconds += process_cpu_seconds() - cpu_start;
    for (const auto& error : errors) {
      if (error) {
        state.SkipWithError(error->c_str());
        return;
      }
    }
  }
  const double per_round = seconds / static_cast<double>(state.iterations());
  seconds_per_round[{state.range(0), rules, concurrent}] = per_round;
  if (concurrent) {
    const auto sequential = seconds_per_round.find({state.range(0), rules, false});
    if (sequential != seconds_per_round.end()) {
      state.counters["ratio_to_sequential"] = per_round / sequential->second;
    }
  }
  state.counters["loads_per_round"] = static_cast<double>(cards);
  state.counters["cpu_share"] = cpu_seconds / seconds;
  Switches total;
  for (const Switches& s : switches) {
    total.blocked += s.blocked;
    total.preempted += s.preempted;
  }
  const double loads = static_cast<double>(cards) * static_cast<double>(state.iterations());
  state.counters["blocked_per_load"] = static_cast<double>(total.blocked) / loads;
  state.counters["preempted_per_load"] = static_cast<double>(total.preempted) / loads;
  cpu_share[{state.range(0), rules, concurrent}] = cpu_seconds / seconds;
}

// Sequential first, so each concurrent run finds its baseline.
void arguments(benchmark::internal::Benchmark* b) {
  for (const std::int64_t rules : {1, 0}) {
    for (const std::int64_t cards : {1, 2, 4}) {
      b->Args({cards, rules, 0});
      b->Args({cards, rules, 1});
    }
  }
}

BENCHMARK(BM_Loads)
    ->Apply(arguments)
    ->ArgNames({"cards", "rules", "concurrent"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  for (const bool rules : {true, false}) {
    for (const std::int64_t cards : {1, 2, 4}) {
      const auto sequential = seconds_per_round.find({cards, rules, false});
      const auto concurrent = seconds_per_round.find({cards, rules, true});
      if (sequential == seconds_per_round.end() || concurrent == seconds_per_round.end()) continue;
      const double ratio = concurrent->second / sequential->second;
      std::printf(
          "rules=%s, %lld card(s): concurrent %.1f ms, sequential %.1f ms, ratio %.2fx "
          "(throughput %.2fx), CPU share %.2f concurrent and %.2f sequential%s\n",
          rules ? "on" : "off", static_cast<long long>(cards), concurrent->second * 1e3,
          sequential->second * 1e3, ratio, 1.0 / ratio, cpu_share[{cards, rules, true}],
          cpu_share[{cards, rules, false}], cards == 2 ? " (goal at 2 cards: at most 0.6x)" : "");
    }
  }
  return 0;
}
