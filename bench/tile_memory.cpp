// What the card's tile memory costs per framed byte: the zero test it runs
// over every payload, and a whole batch of sparse and dense tiles written
// from their frames. Baselines in the same run: for the zero test, the
// obvious test of eight words at a time and a plain copy of the same bytes; for the writes, placing
// each whole image (every page faulted in) and copying every payload into
// it, zeros included.
// The summary at exit prints each ratio.
#include "common/run.hpp"
#include "tav_emulator/tile_memory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tav_emulator/zero_bytes.hpp"
#include "tav_fixtures/sparse.hpp"

namespace {

using tav_emulator::StridedBytes;
using tav_emulator::TileMemory;

constexpr std::size_t FRAME = 1024;
constexpr std::size_t PAYLOAD = 992;
constexpr std::uint32_t TILES = 64;  // one batch

// Frames of zeros only: the zero test reads every byte before it answers.
const std::vector<std::uint8_t>& zero_frames() {
  static const std::vector<std::uint8_t> frames(std::size_t{16} << 20, 0);
  return frames;
}

void record(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

void BM_ZeroTest(benchmark::State& state) {
  const std::vector<std::uint8_t>& frames = zero_frames();
  const std::size_t count = frames.size() / FRAME;
  for (auto _ : state) {
    bool zero = true;
    for (std::size_t k = 0; k < count; ++k) {
      zero &= tav_emulator::all_zero(frames.data() + k * FRAME + 16, PAYLOAD);
    }
    benchmark::DoNotOptimize(zero);
  }
  record(state, count * PAYLOAD);
}

// The obvious zero test: eight words OR-ed together per 64 bytes.
bool words_zero(const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    std::uint64_t w[8];
    std::memcpy(w, bytes + i, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  std::uint8_t any = 0;
  for (; i < size; ++i) any |= bytes[i];
  return any == 0;
}

void BM_ZeroTestByWords(benchmark::State& state) {
  const std::vector<std::uint8_t>& frames = zero_frames();
  const std::size_t count = frames.size() / FRAME;
  for (auto _ : state) {
    bool zero = true;
    for (std::size_t k = 0; k < count; ++k) {
      zero &= words_zero(frames.data() + k * FRAME + 16, PAYLOAD);
    }
    benchmark::DoNotOptimize(zero);
  }
  record(state, count * PAYLOAD);
}

void BM_PayloadCopy(benchmark::State& state) {
  const std::vector<std::uint8_t>& frames = zero_frames();
  const std::size_t count = frames.size() / FRAME;
  std::vector<std::uint8_t> out(count * PAYLOAD, 1);
  for (auto _ : state) {
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(out.data() + k * PAYLOAD, frames.data() + k * FRAME + 16, PAYLOAD);
    }
    benchmark::ClobberMemory();
  }
  record(state, count * PAYLOAD);
}

// One batch of tiles, framed as the card receives them (headers and
// trailers left as zeros and 0xFF: the writer never reads them).
struct Batch {
  std::vector<std::vector<std::uint8_t>> framed;
  std::vector<std::uint32_t> frames;
  std::size_t payload_bytes = 0;
};

Batch make_batch(bool sparse) {
  tav_fixtures::SparseOptions options;
  options.tiles = TILES;
  if (!sparse) options.image_bytes = options.data_bytes;  // one dense segment's worth
  const tav_package::Application app = tav_fixtures::sparse_application(options);
  Batch batch;
  for (const tav_package::TileImage& tile : app.tiles) {
    const std::vector<std::uint8_t> image = *app.tile_image(tile.physical_tile);
    const std::size_t count = (image.size() + PAYLOAD - 1) / PAYLOAD;
    std::vector<std::uint8_t> framed(count * FRAME, 0xFF);
    for (std::size_t k = 0; k < count; ++k) {
      std::uint8_t* payload = framed.data() + k * FRAME + 16;
      std::fill(payload, payload + PAYLOAD, 0);
      const std::size_t size = std::min(PAYLOAD, image.size() - k * PAYLOAD);
      std::memcpy(payload, image.data() + k * PAYLOAD, size);
    }
    batch.framed.push_back(std::move(framed));
    batch.frames.push_back(static_cast<std::uint32_t>(count));
    batch.payload_bytes += count * PAYLOAD;
  }
  return batch;
}

const Batch& batch(bool sparse) {
  static const Batch dense_batch = make_batch(false);
  static const Batch sparse_batch = make_batch(true);
  return sparse ? sparse_batch : dense_batch;
}

// The card's write: fresh tile memory for each batch, as after a load
// starts, so pages are faulted in (or not) every time.
void BM_TileMemoryWrite(benchmark::State& state, bool sparse) {
  const Batch& b = batch(sparse);
  TileMemory memory;
  for (auto _ : state) {
    memory.clear();
    for (std::uint32_t tile = 0; tile < TILES; ++tile) {
      const auto written = memory.write_strided(tile, 0x4C010,
                                                StridedBytes{.first = b.framed[tile].data() + 16,
                                                             .length = PAYLOAD,
                                                             .stride = FRAME,
                                                             .count = b.frames[tile]});
      if (!written) {
        state.SkipWithError(written.error().reason.c_str());
        return;
      }
    }
  }
  record(state, b.payload_bytes);
}

// The baseline: every page of each image faulted in and every payload
// copied, zeros included, into the same fresh tile memory.
void BM_PlaceAndCopy(benchmark::State& state, bool sparse) {
  const Batch& b = batch(sparse);
  TileMemory memory;
  for (auto _ : state) {
    memory.clear();
    for (std::uint32_t tile = 0; tile < TILES; ++tile) {
      const auto room = memory.place(tile, 0x4C010, std::size_t{b.frames[tile]} * PAYLOAD);
      if (!room) {
        state.SkipWithError(room.error().reason.c_str());
        return;
      }
      for (std::uint32_t k = 0; k < b.frames[tile]; ++k) {
        std::memcpy(room->data() + std::size_t{k} * PAYLOAD,
                    b.framed[tile].data() + std::size_t{k} * FRAME + 16, PAYLOAD);
      }
    }
    benchmark::ClobberMemory();
  }
  record(state, b.payload_bytes);
}

// Keeps each benchmark's time per iteration for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

void ratio(const Summary& s, const char* what, const std::string& run, const std::string& base) {
  const double a = s.time(run);
  const double b = s.time(base);
  if (a > 0 && b > 0) std::printf("%s: %.2fx its baseline\n", what, a / b);
}

}  // namespace

BENCHMARK(BM_ZeroTest);
BENCHMARK(BM_ZeroTestByWords);
BENCHMARK(BM_PayloadCopy);
BENCHMARK_CAPTURE(BM_TileMemoryWrite, dense, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlaceAndCopy, dense, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TileMemoryWrite, sparse, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlaceAndCopy, sparse, true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  Summary summary;
  if (!tav_bench::run_benchmarks(argc, argv, &summary)) return 1;
  ratio(summary, "zero test against eight words at a time", "BM_ZeroTest", "BM_ZeroTestByWords");
  ratio(summary, "zero test against copying the same bytes", "BM_ZeroTest", "BM_PayloadCopy");
  ratio(summary, "dense batch written against placed and copied", "BM_TileMemoryWrite/dense",
        "BM_PlaceAndCopy/dense");
  ratio(summary, "sparse batch written against placed and copied", "BM_TileMemoryWrite/sparse",
        "BM_PlaceAndCopy/sparse");
  return 0;
}
