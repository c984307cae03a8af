// Loader::load of the canonical package (1472 tiles, 23 batches) on the
// emulated card with its transport checking, binding rules and tile memory
// switched off, against the memory work no load can avoid, in the same run:
// one clear of the transport per batch and one copy of every framed byte
// into it.
// The load's time includes setting up and releasing its transport, which
// the baseline reuses. Counters: ratio_to_baseline (load time over baseline
// time) and peak_heap_bytes (the most heap memory live at once during one
// load; the transport itself is a separate mapping). The transport's set-up
// and release is also measured alone, on huge pages and, with
// PagePolicy::Ordinary (TAV_HUGE_PAGES=0 in the tools), on ordinary pages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/handshake_card.hpp"
#include "common/run.hpp"
#include "tav_driver/device.hpp"
#include "tav_driver/frame.hpp"
#include "tav_driver/host_buffer.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_testing/memory_probe.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const tav_package::Application& application() {
  static const tav_package::Application app = tav_fixtures::canonical_application();
  return app;
}

// The emulated card follows only the handshake, so what is measured is the
// host's side of the load.
struct BenchCard {
  BenchCard() {
    card = tav_bench::handshake_card(false);
    auto opened = tav_driver::Device::open(card->settings().node, *card);
    if (opened) device.emplace(std::move(*opened));
  }
  std::unique_ptr<tav_emulator::Card> card;
  std::optional<tav_driver::Device> device;
};

double load_seconds = 0;
double baseline_seconds = 0;
double transport_seconds = 0;
double plain_transport_seconds = 0;
std::size_t load_peak_heap = 0;

void BM_Load(benchmark::State& state) {
  const tav_package::Application& app = application();
  BenchCard bench;
  const auto elf = tav_fixtures::bootloader_elf();
  if (!bench.device || !elf) {
    state.SkipWithError("no emulated device or bootloader");
    return;
  }
  const auto loader = tav_driver::Loader::create(*bench.device, *elf);
  if (!loader) {
    state.SkipWithError("no loader");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    std::expected<void, tav_driver::DriverError> loaded;
    {
      tav_testing::MemoryProbe probe;
      const auto start = Clock::now();
      loaded = loader->load(app, 23);
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      load_peak_heap = std::max(load_peak_heap, probe.peak());
    }
    if (!loaded) {
      state.SkipWithError(loaded.error().display().c_str());
      return;
    }
  }
  load_seconds = seconds / static_cast<double>(state.iterations());
  if (baseline_seconds > 0) state.counters["ratio_to_baseline"] = load_seconds / baseline_seconds;
  state.counters["peak_heap_bytes"] = static_cast<double>(load_peak_heap);
  state.counters["tiles"] = static_cast<double>(app.tiles.size());
}

void BM_Baseline(benchmark::State& state) {
  const tav_package::Application& app = application();
  // Every tile's framed image, prepared outside the timing.
  std::vector<std::vector<std::uint8_t>> framed;
  for (const auto& tile : app.tiles) {
    std::vector<std::uint8_t> image = *app.tile_image(tile.physical_tile);
    image.resize(std::max(image.size(), tav_driver::MIN_TILE_IMAGE_SIZE), 0);
    framed.push_back(*tav_driver::frame_tile(tile.physical_tile, image));
  }
  auto transport = tav_driver::HostBuffer::create(tav_driver::TRANSPORT_SIZE);
  if (!transport) {
    state.SkipWithError("no transport");
    return;
  }
  double seconds = 0;
  std::size_t copied = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t first = 0; first < framed.size(); first += tav_driver::TILES_PER_BATCH) {
      std::memset(transport->data(), 0, transport->size());
      std::size_t cursor = tav_driver::FIRST_FRAME_OFFSET;
      for (std::size_t slot = 0; slot < tav_driver::TILES_PER_BATCH; ++slot) {
        const std::vector<std::uint8_t>& bytes = framed[first + slot];
        std::memcpy(transport->data() + cursor, bytes.data(), bytes.size());
        cursor += bytes.size();
      }
      copied += cursor;
      benchmark::ClobberMemory();
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  baseline_seconds = seconds / static_cast<double>(state.iterations());
  state.counters["framed_bytes_per_load"] =
      static_cast<double>(copied) / static_cast<double>(state.iterations());
}

// What every load pays before its first batch and no baseline can share: a
// fresh transport (mapped, faulted in, zero) and its release. Argument 0:
// as a load makes it; 1: with huge pages switched off.
void BM_TransportSetup(benchmark::State& state) {
  const bool plain = state.range(0) == 1;
  const tav_driver::PagePolicy pages =
      plain ? tav_driver::PagePolicy::Ordinary : tav_driver::PagePolicy::HugeWhereOffered;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      auto transport = tav_driver::HostBuffer::create(tav_driver::TRANSPORT_SIZE, pages);
      if (!transport) {
        state.SkipWithError("no transport");
        return;
      }
      benchmark::DoNotOptimize(transport->data());
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  (plain ? plain_transport_seconds : transport_seconds) =
      seconds / static_cast<double>(state.iterations());
}

BENCHMARK(BM_TransportSetup)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  if (load_seconds > 0 && baseline_seconds > 0) {
    std::printf("load: %.2f ms, baseline: %.2f ms, ratio %.2fx the baseline (goal 2x)\n",
                load_seconds * 1e3, baseline_seconds * 1e3, load_seconds / baseline_seconds);
    if (transport_seconds > 0) {
      std::printf(
          "of the load, %.2f ms go to setting up and releasing its transport; without "
          "them the load is %.2fx the baseline\n",
          transport_seconds * 1e3, (load_seconds - transport_seconds) / baseline_seconds);
    }
    if (plain_transport_seconds > 0 && transport_seconds > 0) {
      std::printf(
          "transport set-up and release: %.2f ms as a load makes it, %.2f ms on ordinary pages "
          "(TAV_HUGE_PAGES=0), %.1fx faster\n",
          transport_seconds * 1e3, plain_transport_seconds * 1e3,
          plain_transport_seconds / transport_seconds);
    }
    std::printf("peak heap during a load: %zu bytes (the transport is a mapping of its own)\n",
                load_peak_heap);
  }
  return 0;
}
