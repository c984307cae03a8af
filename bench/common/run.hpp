// The steps every benchmark program's main shares: run what the command line
// asks for, and remove the input files a program wrote for itself.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace tav_bench {

// Runs the benchmarks the command line selects; false on an argument the
// library does not know (the program then exits 1).
[[nodiscard]] inline bool run_benchmarks(int argc, char** argv,
                                         benchmark::BenchmarkReporter* reporter = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return true;
}

// Input files written once for a run, removed when the program ends.
class ScratchFiles {
 public:
  ScratchFiles() = default;
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;
  ~ScratchFiles() {
    for (const auto& path : paths_) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }

  const std::filesystem::path& add(std::filesystem::path path) {
    return paths_.emplace_back(std::move(path));
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace tav_bench
