// Recording's cost and size. The 1472-tile load of the canonical package on
// the emulated card (handshake only, as in bench_load), unrecorded (the
// baseline) and through the recorder writing to a file, in the same run:
// ratio_to_baseline is the recorded load's time over the unrecorded one's
// (goal 1.10x). A run from a package file of 127 MB (read, then loaded),
// unrecorded and recorded as TAV_RECORD records it (the package's digest
// for the header, then the recorded load): goal 1.15x. Sizes: the recording
// of that load (goal 8 MB) and of the
// canonical reattach run, one batch of 64 tiles, a session started and
// attached twice and three invocations (goal 1 MB). Checking: the load's
// recording read and judged by the card's rules, offline, against the
// unrecorded load (goal: no longer than the load). Replay: the load played
// back from its recording by the replaying card, against the unrecorded
// load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/handshake_card.hpp"
#include "common/run.hpp"
#include "tav_driver/device.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tav_record/check.hpp"
#include "tav_record/environment.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"
#include "tav_runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const tav_package::Application& application() {
  static const tav_package::Application app = tav_fixtures::canonical_application();
  return app;
}

std::string recording_path(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("tav-bench-") + std::to_string(::getpid()) + "-" + name))
      .string();
}

double plain_seconds = 0;
double package_plain_seconds = 0;
double package_recorded_seconds = 0;
double package_digest_seconds = 0;
std::uintmax_t large_package_bytes = 0;
double recorded_seconds = 0;
double check_seconds = 0;
double replay_seconds = 0;
std::uintmax_t load_recording_bytes = 0;
std::uintmax_t reattach_recording_bytes = 0;

// CPU time of this thread, system time included (the recording's writes):
// on machines shared with other work, wall time mostly measures the others.
double thread_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One load on a fresh device over `platform`; the time of Loader::load only.
std::optional<double> timed_load(tav_driver::Platform& platform, benchmark::State& state,
                                 const tav_package::Application& app = application()) {
  const auto elf = tav_fixtures::bootloader_elf();
  auto device = tav_driver::Device::open("/dev/tav0", platform);
  if (!device || !elf) {
    state.SkipWithError("no device or bootloader");
    return std::nullopt;
  }
  const auto loader = tav_driver::Loader::create(*device, *elf);
  if (!loader) {
    state.SkipWithError("no loader");
    return std::nullopt;
  }
  const double start = thread_seconds();
  const auto loaded = loader->load(app, 23);
  const double seconds = thread_seconds() - start;
  if (!loaded) {
    state.SkipWithError(loaded.error().display().c_str());
    return std::nullopt;
  }
  return seconds;
}

void BM_Load(benchmark::State& state) {
  application();
  auto card = tav_bench::handshake_card(false);
  double seconds = 0;
  for (auto _ : state) {
    const auto took = timed_load(*card, state);
    if (!took) return;
    seconds += *took;
  }
  plain_seconds = seconds / static_cast<double>(state.iterations());
}

// Recorded loads, each paired with an unrecorded one on the same card run
// in turn, so drift in the machine's load falls on both alike.
void BM_RecordedLoad(benchmark::State& state) {
  application();
  auto card = tav_bench::handshake_card(false);
  const std::string path = recording_path("load.tavrec");
  double plain = 0;
  double recorded = 0;
  bool recorded_first = false;
  for (auto _ : state) {
    for (const bool record : {recorded_first, !recorded_first}) {
      if (!record) {
        const auto took = timed_load(*card, state);
        if (!took) return;
        plain += *took;
        continue;
      }
      {
        auto recorder = tav_record::Recorder::open(*card, path);
        if (!recorder) {
          state.SkipWithError(recorder.error().c_str());
          return;
        }
        const auto took = timed_load(**recorder, state);
        if (!took) return;
        recorded += *took;
      }
      load_recording_bytes = std::filesystem::file_size(path);
    }
    recorded_first = !recorded_first;
  }
  std::filesystem::remove(path);
  plain_seconds = plain / static_cast<double>(state.iterations());
  recorded_seconds = recorded / static_cast<double>(state.iterations());
  state.counters["ratio_to_baseline"] = recorded / plain;
  state.counters["recording_bytes"] = static_cast<double>(load_recording_bytes);
}

// Records one load to `path`; false (the benchmark skipped) when it fails.
bool record_load(const std::string& path, benchmark::State& state) {
  application();
  auto card = tav_bench::handshake_card(false);
  tav_record::Recorder recorder(*card, path);
  return timed_load(recorder, state).has_value();
}

void BM_CheckLoadRecording(benchmark::State& state) {
  const std::string path = recording_path("check.tavrec");
  if (!record_load(path, state)) return;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto recording = tav_record::read_recording_file(path);
    if (!recording) {
      state.SkipWithError(recording.error().c_str());
      break;
    }
    const tav_record::CheckResult result = tav_record::check_recording(*recording);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (result.broken) {
      state.SkipWithError(result.broken->reason.c_str());
      break;
    }
  }
  std::filesystem::remove(path);
  check_seconds =
      seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (plain_seconds > 0) state.counters["ratio_to_baseline"] = check_seconds / plain_seconds;
}

// The load's recording is read once; each replay plays a copy of it (made
// outside the load's timing, as the device's opening is).
void BM_ReplayLoad(benchmark::State& state) {
  const std::string path = recording_path("replay.tavrec");
  if (!record_load(path, state)) return;
  const auto recording = tav_record::read_recording_file(path);
  std::filesystem::remove(path);
  if (!recording) {
    state.SkipWithError(recording.error().c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    tav_record::ReplayPlatform replay(*recording);
    const auto took = timed_load(replay, state);
    if (!took) return;
    if (!replay.finished()) {
      state.SkipWithError(replay.divergence().value_or("the replay did not finish").c_str());
      return;
    }
    seconds += *took;
  }
  replay_seconds = seconds / static_cast<double>(state.iterations());
  if (plain_seconds > 0) state.counters["ratio_to_baseline"] = replay_seconds / plain_seconds;
}

void BM_ReattachRecordingSize(benchmark::State& state) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 64;
  tav_package::Application app = tav_fixtures::canonical_application(options);
  if (!tav_emulator::place_host_exchange_descriptor(app)) {
    state.SkipWithError("no host exchange descriptor");
    return;
  }
  const auto configuration = tav_fixtures::encode_config_image(tav_fixtures::r340_init_writes());
  const auto elf = tav_fixtures::bootloader_elf();
  const std::string path = recording_path("reattach.tavrec");
  for (auto _ : state) {
    auto card = tav_emulator::make_card();
    {
      tav_record::Recorder recorder(*card, path);
      auto runtime = tav_runtime::Runtime::open("/dev/tav0", configuration, recorder);
      if (!runtime || !elf || !runtime->load(app, *elf, 23)) {
        state.SkipWithError("reattach run failed to load");
        return;
      }
      auto session = runtime->host_session(app);
      if (!session || !session->start() || !session->attach() || !session->attach()) {
        state.SkipWithError("reattach run failed to attach");
        return;
      }
      for (const char* name : {"initialize", "run", "run"}) {
        const auto& calls = app.host_exchange.calls;
        const auto call =
            std::ranges::find(calls, std::string_view(name), &tav_package::HostCall::name);
        std::uint64_t length = 0;
        for (const auto& slice : call->inputs)
          length = std::max(length, slice.file_offset + slice.size);
        if (!session->invoke(name, std::vector<std::uint8_t>(length, 0))) {
          state.SkipWithError("reattach run failed to invoke");
          return;
        }
      }
    }
    reattach_recording_bytes = std::filesystem::file_size(path);
  }
  std::filesystem::remove(path);
  state.counters["recording_bytes"] = static_cast<double>(reattach_recording_bytes);
}

// The package of 127 MB: 1472 tiles of 86 KiB, written once.
const std::string& large_package() {
  static const std::string path = [] {
    tav_fixtures::CanonicalOptions options;
    options.code_bytes = 64 * 1024;
    options.data_bytes = 22 * 1024;
    const std::string out = recording_path("large.tavexe");
    if (auto ok = tav_fixtures::write_package(out, tav_fixtures::canonical_application(options));
        !ok) {
      std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), ok.error().c_str());
      std::abort();
    }
    large_package_bytes = std::filesystem::file_size(out);
    return out;
  }();
  return path;
}

// A run from the package file: read it, then load it; recorded, as a tool
// does with TAV_RECORD: the package's digest for the header, then the load
// through the recorder.
std::optional<double> package_run(bool recorded, benchmark::State& state) {
  auto card = tav_bench::handshake_card(false);
  const std::string path = recording_path("package-run.tavrec");
  const double start = thread_seconds();
  std::optional<std::uint64_t> digest;
  if (recorded) {
    digest = tav_record::package_file_digest(large_package());
    if (!digest) {
      state.SkipWithError("no package digest");
      return std::nullopt;
    }
    package_digest_seconds += thread_seconds() - start;
  }
  auto app = tav_package::Application::read(::open(large_package().c_str(), O_RDONLY | O_CLOEXEC));
  if (!app) {
    state.SkipWithError(app.error().display().c_str());
    return std::nullopt;
  }
  std::optional<double> loaded;
  if (recorded) {
    auto recorder = tav_record::Recorder::open(*card, path, digest);
    if (!recorder) {
      state.SkipWithError(recorder.error().c_str());
      return std::nullopt;
    }
    loaded = timed_load(**recorder, state, *app);
  } else {
    loaded = timed_load(*card, state, *app);
  }
  const double seconds = thread_seconds() - start;
  std::filesystem::remove(path);
  if (!loaded) return std::nullopt;
  return seconds;
}

// Unrecorded and recorded runs in turn, so drift in the machine's load
// falls on both alike.
void BM_PackageRun(benchmark::State& state) {
  large_package();
  double plain = 0;
  double recorded = 0;
  package_digest_seconds = 0;
  bool recorded_first = false;
  for (auto _ : state) {
    for (const bool record : {recorded_first, !recorded_first}) {
      const auto took = package_run(record, state);
      if (!took) return;
      (record ? recorded : plain) += *took;
    }
    recorded_first = !recorded_first;
  }
  const auto n = static_cast<double>(state.iterations());
  package_plain_seconds = plain / n;
  package_recorded_seconds = recorded / n;
  package_digest_seconds /= n;
  state.counters["package_mb"] = static_cast<double>(large_package_bytes) / 1e6;
  state.counters["ratio_to_baseline"] = recorded / plain;
  state.counters["digest_ms"] = package_digest_seconds * 1e3;
}

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RecordedLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CheckLoadRecording)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReplayLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PackageRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ReattachRecordingSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  if (plain_seconds > 0 && recorded_seconds > 0) {
    std::printf("load: %.2f ms unrecorded (baseline), %.2f ms recorded, ratio %.2fx (goal 1.10x)\n",
                plain_seconds * 1e3, recorded_seconds * 1e3, recorded_seconds / plain_seconds);
  }
  if (plain_seconds > 0 && check_seconds > 0) {
    std::printf(
        "check: %.2f ms to read and judge the load's recording, ratio %.2fx to the "
        "unrecorded load (goal 1x)\n",
        check_seconds * 1e3, check_seconds / plain_seconds);
  }
  if (plain_seconds > 0 && replay_seconds > 0) {
    std::printf("replay: %.2f ms to play the load back, ratio %.2fx to the unrecorded load\n",
                replay_seconds * 1e3, replay_seconds / plain_seconds);
  }
  if (package_plain_seconds > 0 && package_recorded_seconds > 0) {
    std::printf(
        "run of a %.0f MB package: %.2f ms unrecorded (baseline), %.2f ms recorded "
        "(%.2f ms of it the package digest), ratio %.2fx (goal 1.15x)\n",
        static_cast<double>(large_package_bytes) / 1e6, package_plain_seconds * 1e3,
        package_recorded_seconds * 1e3, package_digest_seconds * 1e3,
        package_recorded_seconds / package_plain_seconds);
  }
  if (large_package_bytes > 0) std::filesystem::remove(large_package());
  std::printf(
      "recording sizes: 1472-tile load %ju bytes (goal 8 MB), reattach run %ju bytes "
      "(goal 1 MB)\n",
      load_recording_bytes, reattach_recording_bytes);
  return 0;
}
