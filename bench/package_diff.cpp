// Comparing two packages of 1472 tiles as `tavpkg diff` does (read both,
// diff them, render the text), against reading both as the baseline of the
// same run. The two are timed alternately in each iteration, so both see the
// same neighbours. Counters: ratio_to_read_both (compare over read both; the
// goal is at most 1.5), read_both_ms and compare_ms (per iteration), and the
// minor page faults of each.
#include "tav_package_diff/package_diff.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "common/run.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tav_package/application.hpp"

namespace {

namespace fs = std::filesystem;
using tav_package::Application;

// CPU time of this thread: on shared machines wall time mostly measures the
// neighbours.
double thread_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

tav_bench::ScratchFiles scratch;

fs::path write(const std::string& name, const Application& app) {
  const fs::path path =
      fs::temp_directory_path() / ("bench_package_diff_" + std::to_string(::getpid()) + "_" + name);
  if (auto ok = tav_fixtures::write_package(path, app); !ok) {
    std::fprintf(stderr, "cannot write %s\n", ok.error().c_str());
    std::abort();
  }
  return scratch.add(path);
}

// Arg 0: two builds of the same application (equal, separate files).
// Arg 1: a rebuild that changed one tile's code.
// Arg 2: two unrelated applications (other seed and sizes): every segment
// of every tile differs.
std::map<int, std::pair<fs::path, fs::path>> pairs;

const std::pair<fs::path, fs::path>& package_pair(int kind) {
  if (auto it = pairs.find(kind); it != pairs.end()) return it->second;
  const Application a = tav_fixtures::canonical_application();
  Application b = a;
  if (kind == 1) {
    b.tiles[700].segments[0].data.edit()[10] ^= 1;
  } else if (kind == 2) {
    tav_fixtures::CanonicalOptions options;
    options.seed = 42;
    options.code_bytes = 1800;
    b = tav_fixtures::canonical_application(options);
  }
  const std::string tag = std::to_string(kind);
  return pairs.emplace(kind, std::pair{write("a" + tag, a), write("b" + tag, b)}).first->second;
}

Application read(const fs::path& path) {
  auto app = Application::read(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!app) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), app.error().display().c_str());
    std::abort();
  }
  return std::move(*app);
}

void BM_PackageDiff(benchmark::State& state) {
  const auto& [path_a, path_b] = package_pair(static_cast<int>(state.range(0)));
  double read_seconds = 0;
  double compare_seconds = 0;
  long read_faults = 0;
  long compare_faults = 0;
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    {
      const long faults = minor_faults();
      const double start = thread_seconds();
      Application a = read(path_a);
      Application b = read(path_b);
      benchmark::DoNotOptimize(a.tiles.data());
      benchmark::DoNotOptimize(b.tiles.data());
      read_seconds += thread_seconds() - start;
      read_faults += minor_faults() - faults;
    }
    {
      const long faults = minor_faults();
      const double start = thread_seconds();
      Application a = read(path_a);
      Application b = read(path_b);
      const auto changes = tav_package_diff::diff_packages(a, b);
      const std::string text = tav_package_diff::diff_text(changes);
      benchmark::DoNotOptimize(text.data());
      const double elapsed = thread_seconds() - start;
      compare_seconds += elapsed;
      compare_faults += minor_faults() - faults;
      text_bytes = text.size();
      state.SetIterationTime(elapsed);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["read_both_ms"] = read_seconds / n * 1e3;
  state.counters["compare_ms"] = compare_seconds / n * 1e3;
  state.counters["ratio_to_read_both"] = compare_seconds / read_seconds;
  state.counters["read_both_faults"] = static_cast<double>(read_faults) / n;
  state.counters["compare_faults"] = static_cast<double>(compare_faults) / n;
  state.counters["text_kb"] = static_cast<double>(text_bytes) / 1e3;
}

BENCHMARK(BM_PackageDiff)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  return 0;
}
