// Host call round trips on the emulated card, against the baseline of the
// same run: copying the same input in and the same output out once each
// (memcpy into buffers allocated beforehand).
//
// The card answers every mark at once, keeps no trace and checks no binding
// rules, so what is measured is the host's own work: the input copy, the
// poison fill, the command word, the handshake's register accesses and the
// capture into a fresh output string. Counters: us_per_call, and
// ratio_to_copy (invoke time over the baseline's). The "modelled" variants let the card compute
// every output byte too: the emulated card as its users see it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/run.hpp"
#include "tav_driver/device.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t SMALL = 64;
constexpr std::size_t LARGE = 16 * 1024 * 1024;

tav_package::HostCall whole_call(std::string name, std::uint32_t command, std::uint32_t in_page,
                                 std::uint64_t in_offset, std::uint32_t out_page,
                                 std::uint64_t out_offset, std::size_t size) {
  tav_package::HostCall call;
  call.name = std::move(name);
  call.command = command;
  call.phases = 2;
  call.inputs = {{in_page, in_offset, 0, size}};
  call.input_batch_ends = {1};
  call.outputs = {{out_page, out_offset, 0, size}};
  call.output_batch_ends = {1};
  return call;
}

// Command page 0; page 1 holds the small call's input and output; pages 2
// and 3 the large call's input and output.
tav_package::HostExchange exchange() {
  tav_package::HostExchange e;
  e.command_page = 0;
  e.pages = {{0, 64}, {1, 4096}, {2, LARGE}, {3, LARGE}};
  e.attach_order = {0, 1, 2, 3};
  e.calls = {whole_call("small", 1, 1, 0, 1, 2048, SMALL),
             whole_call("large", 2, 2, 0, 3, 0, LARGE)};
  return e;
}

// One card, device and started session.
struct Bench {
  explicit Bench(bool modelled) {
    tav_emulator::Settings settings;
    settings.trace_limit = 0;
    settings.check_rules = false;  // the host's work, not the card's checks
    card = tav_emulator::make_card(settings);
    if (modelled) card->find_peripheral<tav_emulator::HostExchangeModel>()->learn(exchange());
    auto opened = tav_driver::Device::open(settings.node, *card);
    if (!opened) return;
    device.emplace(std::move(*opened));
    auto made = tav_driver::HostSession::create(*device, exchange());
    if (!made) return;
    session.emplace(std::move(*made));
    if (!session->start()) session.reset();
  }

  std::unique_ptr<tav_emulator::Card> card;
  std::optional<tav_driver::Device> device;
  std::optional<tav_driver::HostSession> session;
};

Bench& bench(bool modelled) {
  static std::map<bool, std::unique_ptr<Bench>> benches;
  auto& slot = benches[modelled];
  if (!slot) slot = std::make_unique<Bench>(modelled);
  return *slot;
}

// The baseline: the input into the arena-sized buffer, the output out of it.
struct Copy {
  explicit Copy(std::size_t size) : input(size, 1), arena(2 * size), output(size) {}
  void once() {
    std::memcpy(arena.data(), input.data(), input.size());
    benchmark::ClobberMemory();
    std::memcpy(output.data(), arena.data() + input.size(), output.size());
    benchmark::DoNotOptimize(output.data());
  }
  std::vector<std::uint8_t> input, arena, output;
};

double seconds_per_copy(std::size_t size, int rounds) {
  Copy copy(size);
  copy.once();
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) copy.once();
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

std::map<std::string, double> ratios;
std::map<std::string, double> micros_per_call;

void invoke(benchmark::State& state, const char* call, std::size_t size, bool modelled) {
  Bench& b = bench(modelled);
  if (!b.session) {
    state.SkipWithError("no session on the emulated card");
    return;
  }
  const std::vector<std::uint8_t> input(size, 0x5A);
  // The loop is timed as a whole: a clock read around each call would cost
  // a tenth of a small call.
  const auto start = Clock::now();
  for (auto _ : state) {
    auto out = b.session->invoke(call, input);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double per_call = seconds / static_cast<double>(state.iterations());
  const int rounds = size == LARGE ? 20 : 100000;
  const double ratio = per_call / seconds_per_copy(size, rounds);
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * size) * state.iterations());
  state.counters["us_per_call"] = per_call * 1e6;
  state.counters["ratio_to_copy"] = ratio;
  ratios[std::string(call) + (modelled ? " modelled" : "")] = ratio;
  micros_per_call[std::string(call) + (modelled ? " modelled" : "")] = per_call * 1e6;
}

void BM_CopyBaseline(benchmark::State& state) {
  Copy copy(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) copy.once();
  state.SetBytesProcessed(state.range(0) * 2 * state.iterations());
}

void BM_InvokeSmall(benchmark::State& state) { invoke(state, "small", SMALL, false); }
void BM_InvokeLarge(benchmark::State& state) { invoke(state, "large", LARGE, false); }
void BM_InvokeSmallModelled(benchmark::State& state) { invoke(state, "small", SMALL, true); }
void BM_InvokeLargeModelled(benchmark::State& state) { invoke(state, "large", LARGE, true); }

BENCHMARK(BM_CopyBaseline)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeSmallModelled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeLargeModelled)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  for (const auto& [name, ratio] : ratios) {
    std::printf("%s: %.2fx the copy baseline, %.3f us per call%s\n", name.c_str(), ratio,
                micros_per_call[name],
                name == "large modelled"   ? " (goal <= 3x)"
                : name == "small modelled" ? " (goal <= 0.4 us on a quiet machine)"
                                           : "");
  }
  return 0;
}
