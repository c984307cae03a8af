// Reading and validating packages of several sizes, against the raw read of
// the same file into memory as the baseline of the same run, each read paired
// with a raw read just before it. Counters:
// ratio_to_raw_read (time of Application::read over the raw read into a
// buffer given the same huge-page hint the reader uses, the fair baseline),
// ratio_to_plain_read (over a raw read into a plain new[] buffer),
// peak_memory_ratio (highest heap bytes live during one read over the file
// size) and peak_resident_ratio (growth of the peak resident set during one
// read over the file size: every page touched counts, heap or mapping).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/process_stats.hpp"
#include "common/run.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tav_os/pages.hpp"
#include "tav_package/application.hpp"
#include "tav_testing/memory_probe.hpp"

namespace {

namespace fs = std::filesystem;

using tav_bench::reset_peak_resident;
using tav_bench::status_bytes;
using tav_bench::thread_seconds;

// Arg 0: the canonical package (1472 tiles, ~4.6 MB). Arg 1: 1472 tiles of
// ~68 KiB each (~100 MB). Arg 2: 1472 tiles of ~136 KiB (~200 MB).
std::map<int, fs::path> files;
tav_bench::ScratchFiles scratch;

fs::path package_file(int size) {
  if (auto it = files.find(size); it != files.end()) return it->second;
  tav_fixtures::CanonicalOptions options;
  if (size == 1) {
    options.code_bytes = 48 * 1024;
    options.data_bytes = 20 * 1024;
  } else if (size == 2) {
    options.code_bytes = 96 * 1024;
    options.data_bytes = 40 * 1024;
  }
  const fs::path path =
      fs::temp_directory_path() /
      ("bench_package_read_" + std::to_string(::getpid()) + "_" + std::to_string(size) + ".tavexe");
  if (auto ok = tav_fixtures::write_package(path, tav_fixtures::canonical_application(options));
      !ok) {
    std::fprintf(stderr, "cannot write %s\n", ok.error().c_str());
    std::abort();
  }
  files.emplace(size, scratch.add(path));
  return path;
}

// The baseline: the whole file into one freshly allocated buffer, optionally
// hinted to huge pages with the call Application::read makes.
std::size_t raw_read(const fs::path& path, bool huge_pages) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  std::unique_ptr<std::byte[]> buffer(new std::byte[size]);
  if (huge_pages) tav_os::prefer_huge_pages(buffer.get(), size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer.get() + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  benchmark::DoNotOptimize(buffer.get());
  return done;
}

double seconds_per_raw_read(const fs::path& path, int rounds, bool huge_pages) {
  const double start = thread_seconds();
  for (int i = 0; i < rounds; ++i) raw_read(path, huge_pages);
  return (thread_seconds() - start) / rounds;
}

void BM_RawRead(benchmark::State& state) {
  const fs::path path = package_file(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = raw_read(path, state.range(1) != 0);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
}

void BM_PackageRead(benchmark::State& state) {
  const fs::path path = package_file(static_cast<int>(state.range(0)));
  const auto file_size = fs::file_size(path);
  // Each read is paired with a raw read of the same file just before it, so
  // both see the same machine: a neighbour's burst or a cache flushed by
  // something else weighs on the baseline as much as on the reader. Each
  // also follows the other's release, so both find memory in the same state.
  double read_seconds = 0;
  double raw = 0;
  for (auto _ : state) {
    state.PauseTiming();
    raw += seconds_per_raw_read(path, 1, true);
    state.ResumeTiming();
    const double start = thread_seconds();
    auto app = tav_package::Application::read(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!app) {
      state.SkipWithError(app.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(app->tiles.data());
    read_seconds += thread_seconds() - start;
  }
  std::size_t peak = 0;
  {
    tav_testing::MemoryProbe probe;
    auto app = tav_package::Application::read(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    benchmark::DoNotOptimize(app);
    peak = probe.peak();
  }
  double resident_ratio = -1;  // -1: the system does not let the peak be reset
  if (reset_peak_resident()) {
    const std::size_t before = status_bytes("VmRSS");
    {
      auto app = tav_package::Application::read(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      benchmark::DoNotOptimize(app);
    }
    const std::size_t high = status_bytes("VmHWM");
    resident_ratio =
        static_cast<double>(high > before ? high - before : 0) / static_cast<double>(file_size);
  }

  state.SetBytesProcessed(static_cast<std::int64_t>(file_size) * state.iterations());
  state.counters["file_mb"] = static_cast<double>(file_size) / 1e6;
  state.counters["ratio_to_raw_read"] = read_seconds / raw;
  // The plain buffer is read apart, after the loop: without the huge-page
  // hint it leaves memory in small pages, which would tax whatever comes next.
  const int rounds = static_cast<int>(std::min<std::int64_t>(state.iterations(), 20));
  state.counters["ratio_to_plain_read"] = read_seconds / static_cast<double>(state.iterations()) /
                                          seconds_per_raw_read(path, rounds, false);
  state.counters["peak_memory_ratio"] = static_cast<double>(peak) / static_cast<double>(file_size);
  state.counters["peak_resident_ratio"] = resident_ratio;
}

// The package read from memory: the copy of its bytes into the reader's own
// buffer, then the decode and the validation, with no file system in the way.
// Its baseline is that copy alone (a fresh buffer with the same hint, then
// the bytes copied in), paired with each read as above. Counters:
// ratio_to_copy, and decode_us (microseconds per read beyond the copy: what
// the decode and the validation cost, apart from the file system and the
// page cache).
void BM_PackageDecode(benchmark::State& state) {
  const fs::path path = package_file(static_cast<int>(state.range(0)));
  std::vector<std::byte> file(fs::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const auto copy_once = [&] {
    std::unique_ptr<std::byte[]> buffer(new std::byte[file.size()]);
    tav_os::prefer_huge_pages(buffer.get(), file.size());
    std::memcpy(buffer.get(), file.data(), file.size());
    benchmark::DoNotOptimize(buffer.get());
  };
  double read_seconds = 0;
  double copy_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double copy_start = thread_seconds();
    copy_once();
    copy_seconds += thread_seconds() - copy_start;
    state.ResumeTiming();
    const double start = thread_seconds();
    auto app = tav_package::Application::read(std::span<const std::byte>(file));
    if (!app) {
      state.SkipWithError(app.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(app->tiles.data());
    read_seconds += thread_seconds() - start;
  }
  const auto reads = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size()) * state.iterations());
  state.counters["file_mb"] = static_cast<double>(file.size()) / 1e6;
  state.counters["ratio_to_copy"] = read_seconds / copy_seconds;
  state.counters["decode_us"] = (read_seconds - copy_seconds) / reads * 1e6;
}

// Second argument: 1 = huge-page hint on the buffer, 0 = plain buffer.
BENCHMARK(BM_RawRead)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageDecode)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  return 0;
}
