// A whole run of the reattach scenario on the emulated card, in-process:
// read a 1472-tile package from a file, open the device and replay the
// configuration, load, start a host exchange session, attach it twice more
// and invoke "initialize", "run" and "run". The card checks every batch and
// keeps every tile's memory. Against it, in the same run, the floor of
// memory work no run can avoid: read the file once, pre-fault the
// transport, and per batch clear it and copy the framed bytes in.
//
// Two packages of about 190 MB each: "canonical", whose tile images are
// their data (128 KiB of code per tile), and "sparse", whose images span
// about four times their data (segments spread over tile memory with zero
// gaps and tails, as programs with large zero-initialised storage have), so
// that the card receives about 780 MB of frames that are mostly zeros.
// --package=NAME runs one of them only.
//
// The card's settings are a parameter, in the TAV_EMULATOR form: each
// --card=SETTINGS argument adds a run with those settings (default: "1",
// the defaults a tool gets from TAV_EMULATOR=1, and "1,rules=off"); every
// run is also compared with the first run whose settings turn the rules
// off, which tells what checking every binding rule costs.
// Counters: ratio_to_floor
// (run time over floor time), peak_rss_bytes and peak_rss_ratio (the
// process's peak resident set during one run, heap and every mapping alike,
// over the package file's size) and package_bytes; the floor's read_ms is
// the part of it that reads the file. The summary at exit gives medians over
// repetitions, and processor time beside wall-clock time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav_driver/frame.hpp"
#include "tav_driver/host_buffer.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_emulator/settings.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tav_fixtures/sparse.hpp"
#include "tav_runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t FINAL_MARK = 23;
constexpr std::string_view CALLS[] = {"initialize", "run", "run"};
// 128 KiB of code per tile: 1472 tiles make a package of about 190 MB.
constexpr std::uint32_t CODE_BYTES = 128 * 1024;

enum class Package { Canonical, Sparse };
constexpr Package PACKAGES[] = {Package::Canonical, Package::Sparse};

const char* name_of(Package package) {
  return package == Package::Canonical ? "canonical" : "sparse";
}

// The application of `package`, with the descriptor in its last tile from
// which the card learns the host calls; nullopt if it does not fit.
std::optional<tav_package::Application> application(Package package) {
  tav_package::Application app;
  if (package == Package::Canonical) {
    tav_fixtures::CanonicalOptions options;
    options.code_bytes = CODE_BYTES;
    app = tav_fixtures::canonical_application(options);
  } else {
    // The same data per tile as the canonical package, in images four
    // times as long.
    tav_fixtures::SparseOptions options;
    options.data_bytes = CODE_BYTES;
    options.image_bytes = 4 * CODE_BYTES;
    app = tav_fixtures::sparse_application(options);
  }
  if (!tav_emulator::place_host_exchange_descriptor(app)) return std::nullopt;
  return app;
}

// The package file, written when first asked for and removed at exit.
struct PackageFile {
  explicit PackageFile(Package package) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    std::string pattern = (dir / "tav-whole-run-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    const std::optional<tav_package::Application> app = application(package);
    if (!app) return;
    const std::vector<std::byte> bytes = tav_fixtures::encode_package(*app);
    if (!tav_fixtures::write_file(pattern, bytes)) return;
    path = pattern;
    size = bytes.size();
  }
  ~PackageFile() {
    if (!path.empty()) std::filesystem::remove(path);
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  std::string path;
  std::size_t size = 0;
};

const PackageFile& package_file(Package package) {
  static const PackageFile canonical(Package::Canonical);
  if (package == Package::Canonical) return canonical;
  static const PackageFile sparse(Package::Sparse);
  return sparse;
}

// The configuration image and the bootloader: small files a tool reads
// beside the package, prepared outside the timing.
struct Inputs {
  std::vector<std::uint8_t> configuration = tav_fixtures::r340_init_image();
  std::vector<std::uint8_t> bootloader =
      tav_fixtures::bootloader_elf().value_or(std::vector<std::uint8_t>{});
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// A size field of /proc/self/status (VmHWM: the peak resident set).
std::optional<std::size_t> status_bytes(const char* field) {
  char text[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* line = std::strstr(text, field);
  if (line == nullptr) return std::nullopt;
  return std::strtoull(line + std::strlen(field), nullptr, 10) * 1024;
}

// Gives freed heap back and resets the peak resident set, so that the next
// reading of VmHWM covers one run; false where the kernel does not let the
// process reset it.
bool reset_peak_resident() {
  ::malloc_trim(0);
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool reset = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return reset;
}

// The input a call needs: zeros up to the furthest end of its input slices.
std::vector<std::uint8_t> zero_input(const tav_package::HostCall& call) {
  std::uint64_t length = 0;
  for (const tav_package::HostSlice& slice : call.inputs) {
    length = std::max(length, slice.file_offset + slice.size);
  }
  return std::vector<std::uint8_t>(length, 0);
}

// One whole run; the error text, or "" when every step succeeded and the
// card saw no fault.
std::string run_once(const std::string& settings_text, const std::string& path) {
  const std::expected<tav_emulator::Settings, std::string> settings =
      tav_emulator::parse_settings(settings_text);
  if (!settings) return "card settings: " + settings.error();
  const std::unique_ptr<tav_emulator::Card> card = tav_emulator::make_card(*settings);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open the package";
  std::expected<tav_package::Application, tav_package::PackageError> app =
      tav_package::Application::read(fd);
  ::close(fd);
  if (!app) return app.error().display();

  std::expected<tav_runtime::Runtime, tav_driver::DriverError> runtime =
      tav_runtime::Runtime::open(settings->node, inputs().configuration, *card);
  if (!runtime) return runtime.error().display();
  if (auto loaded = runtime->load(*app, inputs().bootloader, FINAL_MARK); !loaded) {
    return loaded.error().display();
  }
  std::expected<tav_driver::HostSession, tav_driver::DriverError> session =
      runtime->host_session(*app);
  if (!session) return session.error().display();
  if (auto started = session->start(); !started) return started.error().display();
  for (int i = 0; i < 2; ++i) {
    if (auto attached = session->attach(); !attached) return attached.error().display();
  }
  const std::vector<tav_package::HostCall>& calls = app->host_exchange.calls;
  for (std::string_view name : CALLS) {
    const auto call = std::ranges::find(calls, name, &tav_package::HostCall::name);
    if (call == calls.end()) return "no call " + std::string(name);
    auto output = session->invoke(name, zero_input(*call));
    if (!output) return output.error().display();
    benchmark::DoNotOptimize(output->data());
  }
  if (card->faulted()) return "card fault: " + card->fault_reason();
  return {};
}

// Medians over the repetitions, for the summary at exit, by package and
// card settings.
using RunKey = std::pair<Package, std::string>;
std::map<RunKey, std::vector<double>> run_seconds;
std::map<RunKey, std::vector<double>> run_cpu_seconds;
std::map<RunKey, std::vector<double>> run_peaks;
std::map<Package, std::vector<double>> floor_seconds;
std::map<Package, std::vector<double>> floor_cpu_seconds;

// Processor time of the process (user and system, page faults included):
// on a machine shared with other work it tells the cost apart from the
// waiting that wall-clock time also counts.
double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_WholeRun(benchmark::State& state, Package package, const std::string& settings) {
  const PackageFile& file = package_file(package);
  if (file.path.empty() || inputs().bootloader.empty()) {
    state.SkipWithError("cannot write the package or the bootloader");
    return;
  }
  double seconds = 0;
  double cpu = 0;
  std::size_t peak = 0;
  bool peak_known = true;
  for (auto _ : state) {
    peak_known = reset_peak_resident() && peak_known;
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const std::string error = run_once(settings, file.path);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpu_seconds() - cpu_start;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    peak = std::max(peak, status_bytes("VmHWM:").value_or(0));
  }
  const double per_run = seconds / static_cast<double>(state.iterations());
  const RunKey key{package, settings};
  run_seconds[key].push_back(per_run);
  run_cpu_seconds[key].push_back(cpu / static_cast<double>(state.iterations()));
  state.counters["package_bytes"] = static_cast<double>(file.size);
  if (peak_known && peak > 0) {
    run_peaks[key].push_back(static_cast<double>(peak));
    state.counters["peak_rss_bytes"] = static_cast<double>(peak);
    state.counters["peak_rss_ratio"] = static_cast<double>(peak) / static_cast<double>(file.size);
  }
  const auto floor = floor_seconds.find(package);
  if (floor != floor_seconds.end()) {
    state.counters["ratio_to_floor"] = per_run / median(floor->second);
  }
}

// Reads the whole file into fresh memory, as a tool reads it.
std::optional<std::unique_ptr<std::uint8_t[]>> read_file(const std::string& path,
                                                         std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes.get() + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != size) return std::nullopt;
  return bytes;
}

void BM_Floor(benchmark::State& state, Package package) {
  const PackageFile& file = package_file(package);
  if (file.path.empty()) {
    state.SkipWithError("cannot write the package");
    return;
  }
  // Every tile's framed image, prepared outside the timing.
  std::vector<std::vector<std::uint8_t>> framed;
  {
    const std::optional<tav_package::Application> app = application(package);
    if (!app) {
      state.SkipWithError("no host descriptor");
      return;
    }
    for (const auto& tile : app->tiles) {
      std::vector<std::uint8_t> image = *app->tile_image(tile.physical_tile);
      image.resize(std::max(image.size(), tav_driver::MIN_TILE_IMAGE_SIZE), 0);
      framed.push_back(*tav_driver::frame_tile(tile.physical_tile, image));
    }
  }
  double seconds = 0;
  double cpu = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    {
      const auto bytes = read_file(file.path, file.size);
      read_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      auto transport = tav_driver::HostBuffer::create(tav_driver::TRANSPORT_SIZE);
      if (!bytes || !transport) {
        state.SkipWithError("cannot read the package or map the transport");
        return;
      }
      benchmark::DoNotOptimize(bytes->get());
      for (std::size_t first = 0; first < framed.size(); first += tav_driver::TILES_PER_BATCH) {
        std::memset(transport->data(), 0, transport->size());
        std::size_t cursor = tav_driver::FIRST_FRAME_OFFSET;
        for (std::size_t slot = 0; slot < tav_driver::TILES_PER_BATCH; ++slot) {
          const std::vector<std::uint8_t>& tile = framed[first + slot];
          std::memcpy(transport->data() + cursor, tile.data(), tile.size());
          cursor += tile.size();
        }
        benchmark::ClobberMemory();
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpu_seconds() - cpu_start;
  }
  floor_seconds[package].push_back(seconds / static_cast<double>(state.iterations()));
  floor_cpu_seconds[package].push_back(cpu / static_cast<double>(state.iterations()));
  // How much of the floor is the file read alone.
  state.counters["read_ms"] = read_seconds * 1e3 / static_cast<double>(state.iterations());
}

}  // namespace

// The summary of one package: the floor, each run against it, and each run
// against the first run with the rules off.
void summarise(Package package, const std::vector<std::string>& card_settings) {
  const PackageFile& file = package_file(package);
  const double floor = median(floor_seconds[package]);
  const double floor_cpu = median(floor_cpu_seconds[package]);
  std::printf("%s package: %zu bytes, 1472 tiles; floor: %.1f ms (processor time %.1f ms)\n",
              name_of(package), file.size, floor * 1e3, floor_cpu * 1e3);
  const auto unchecked_settings = std::ranges::find_if(
      card_settings, [](const std::string& s) { return s.find("rules=off") != std::string::npos; });
  std::optional<RunKey> unchecked;
  if (unchecked_settings != card_settings.end()) unchecked = RunKey{package, *unchecked_settings};
  for (const std::string& settings : card_settings) {
    const RunKey key{package, settings};
    const auto seconds = run_seconds.find(key);
    if (seconds == run_seconds.end()) continue;
    const double run = median(seconds->second);
    const double run_cpu = median(run_cpu_seconds[key]);
    std::printf(
        "  run with card \"%s\": %.1f ms, %.2fx the floor (goal 2x); processor time %.1f ms, "
        "%.2fx the floor's",
        settings.c_str(), run * 1e3, floor > 0 ? run / floor : 0.0, run_cpu * 1e3,
        floor_cpu > 0 ? run_cpu / floor_cpu : 0.0);
    const auto peaks = run_peaks.find(key);
    if (peaks != run_peaks.end()) {
      const double peak = median(peaks->second);
      std::printf("; peak resident %.0f MB, %.2fx the package (goal 2.5x)\n", peak / 1e6,
                  peak / static_cast<double>(file.size));
    } else {
      std::printf("; peak resident memory not measurable here\n");
    }
    if (unchecked && key != *unchecked && run_seconds.contains(*unchecked)) {
      const double base = median(run_seconds[*unchecked]);
      const double base_cpu = median(run_cpu_seconds[*unchecked]);
      std::printf("    against card \"%s\": %.2fx its time, %.2fx its processor time (goal 1.2x)\n",
                  unchecked->second.c_str(), base > 0 ? run / base : 0.0,
                  base_cpu > 0 ? run_cpu / base_cpu : 0.0);
    }
  }
}

int main(int argc, char** argv) {
  // --card=SETTINGS and --package=NAME arguments are ours; the rest go to
  // the benchmark library.
  std::vector<std::string> card_settings;
  std::vector<Package> packages;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i > 0 && arg.starts_with("--card=")) {
      card_settings.emplace_back(arg.substr(7));
    } else if (i > 0 && arg.starts_with("--package=")) {
      const auto known =
          std::ranges::find_if(PACKAGES, [&](Package p) { return arg.substr(10) == name_of(p); });
      if (known == std::end(PACKAGES)) {
        std::fprintf(stderr, "unknown package %s (canonical or sparse)\n", argv[i] + 10);
        return 1;
      }
      packages.push_back(*known);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (card_settings.empty()) card_settings = {"1", "1,rules=off"};
  if (packages.empty()) packages.assign(std::begin(PACKAGES), std::end(PACKAGES));
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;

  for (const Package package : packages) {
    const std::string name = name_of(package);
    benchmark::RegisterBenchmark(("BM_Floor/package:" + name).c_str(), BM_Floor, package)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    for (const std::string& settings : card_settings) {
      benchmark::RegisterBenchmark(("BM_WholeRun/package:" + name + "/card:" + settings).c_str(),
                                   BM_WholeRun, package, settings)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(3);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const Package package : packages) summarise(package, card_settings);
  return 0;
}
