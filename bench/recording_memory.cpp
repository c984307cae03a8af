// What `tavrec check` and `tavrec show --json` hold and cost on a long
// recording (goal: peak below 4x the file), against the raw read of the
// same file through read(2) into a small buffer, the baseline of the same
// run. Recordings of about 40 MB, written once to temporary files: empty
// clock readings (the smallest events, the most of them per byte); a
// session of bare acknowledgements (each a step of the session, the most
// parts for show to write); and a recorded run on the emulated card whose
// invocation is repeated, which the card's rules accept throughout.
// Counters: file_bytes, peak_heap_bytes (highest heap live during one pass,
// by the memory probe), peak_to_file (goal < 4), resident_growth_to_file
// (growth of the peak resident set in one pass over the file size),
// ratio_to_raw_read (CPU time of one pass over the raw read's), events
// (read by the pass: the whole file was walked), json_bytes (show's
// document) and clean (1 when the recording ended whole and, for check, no
// rule was broken).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_stats.hpp"
#include "common/run.hpp"
#include "part_sinks.hpp"
#include "summary.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_record/check.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_runtime/runtime.hpp"
#include "tav_testing/memory_probe.hpp"

namespace {

namespace fs = std::filesystem;
using tav_record::Event;

constexpr std::size_t TARGET_BYTES = 40'000'000;
constexpr int CLOCK_READINGS = 0;
constexpr int ACKNOWLEDGEMENTS = 1;
constexpr int RECORDED_SESSION = 2;

using tav_bench::reset_peak_resident;
using tav_bench::status_bytes;
using tav_bench::thread_seconds;

void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Event request(std::uint64_t number, std::vector<std::uint8_t> sent = {}) {
  tav_record::RequestEvent e;
  e.fd = 3;
  e.number = number;
  e.sent = std::move(sent);
  return e;
}

Event attach(std::uint32_t index, std::uint32_t size) {
  std::vector<std::uint8_t> sent;
  le32(sent, index);
  le32(sent, size);
  le32(sent, 0x1000);
  le32(sent, 0);
  return request(tav_driver::REQUEST_ATTACH_BUFFER, std::move(sent));
}

// Finds the parts of a run where its invocations lie.
class Invocations final : public tavrec::PartSink {
 public:
  void opened(const tavrec::Part&) override {}
  void closed(const tavrec::Part& part) override {
    if (part.depth == 1 && part.name.starts_with("invoke")) parts.push_back(part);
  }
  std::vector<tavrec::Part> parts;
};

// A run the card's rules accept: the canonical package's 64-tile load on
// the emulated card, recorded, then a session started and attached and one
// invocation of "run". Its invocation's events are repeated `count` times in
// place, as a session that invoked that often would have recorded them.
std::vector<Event> recorded_session(std::size_t count) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 64;
  tav_package::Application app = tav_fixtures::canonical_application(options);
  const auto placed = tav_emulator::place_host_exchange_descriptor(app);
  const auto configuration = tav_fixtures::encode_config_image(tav_fixtures::r340_init_writes());
  const auto elf = tav_fixtures::bootloader_elf();
  const fs::path path = fs::temp_directory_path() /
                        ("bench_recording_memory_" + std::to_string(::getpid()) + "_run.tavrec");
  bool ran = false;
  if (placed && elf) {
    auto card = tav_emulator::make_card();
    tav_record::Recorder recorder(*card, path.string());
    auto runtime = tav_runtime::Runtime::open("/dev/tav0", configuration, recorder);
    if (runtime && runtime->load(app, *elf, 23)) {
      auto session = runtime->host_session(app);
      const auto& calls = app.host_exchange.calls;
      const auto call =
          std::ranges::find(calls, std::string_view("run"), &tav_package::HostCall::name);
      if (session && call != calls.end() && session->start() && session->attach()) {
        std::uint64_t length = 0;
        for (const auto& slice : call->inputs) {
          length = std::max(length, slice.file_offset + slice.size);
        }
        ran = session->invoke("run", std::vector<std::uint8_t>(length, 0)).has_value();
      }
    }
  }
  auto recording = tav_record::read_recording_file(path.string());
  std::error_code ignored;
  fs::remove(path, ignored);
  if (!ran || !recording) {
    std::fprintf(stderr, "the recorded run failed\n");
    std::abort();
  }
  Invocations invocations;
  tavrec::Splitter splitter(invocations, &app);
  for (const Event& event : recording->events) splitter.add(event);
  (void)splitter.finish();
  if (invocations.parts.empty()) {
    std::fprintf(stderr, "the recorded run shows no invocation\n");
    std::abort();
  }
  const tavrec::Part& invocation = invocations.parts.back();
  const auto& all = recording->events;
  const auto first = all.begin() + static_cast<std::ptrdiff_t>(invocation.first_event);
  // The host's reads of the card's registers after the invocation closed
  // belong to it: the rules want the card's acknowledgement seen before
  // the next signal.
  auto end = all.begin() + static_cast<std::ptrdiff_t>(invocation.last_event) + 1;
  while (end != all.end() && (std::holds_alternative<tav_record::ReadEvent>(*end) ||
                              std::holds_alternative<tav_record::PollEvent>(*end) ||
                              std::holds_alternative<tav_record::NowEvent>(*end))) {
    ++end;
  }
  std::vector<Event> events(all.begin(), first);
  events.reserve(events.size() + count * static_cast<std::size_t>(end - first) +
                 static_cast<std::size_t>(all.end() - end));
  for (std::size_t i = 0; i < count; ++i) events.insert(events.end(), first, end);
  events.insert(events.end(), end, all.end());
  return events;
}

// `count` units of the shape: empty clock readings; (two events each) the
// host's acknowledgement of a session step and its read back, after the
// card's device is opened and a load of one batch; or a recorded session's
// invocations.
std::vector<Event> events_of(int shape, std::size_t count) {
  if (shape == RECORDED_SESSION) return recorded_session(count);
  std::vector<Event> events;
  if (shape == CLOCK_READINGS) {
    events.assign(count, tav_record::NowEvent{0});
    return events;
  }
  constexpr std::uint32_t A = tav_driver::HSP_SYNC_CONTROL_A;
  constexpr std::uint32_t B = tav_driver::HSP_SYNC_CONTROL_B;
  events = {tav_record::OpenEvent{"/dev/tav0", 2, 3, 0},
            tav_record::MapEvent{3, 0x80000, true, 0},
            tav_record::NowEvent{1'000'000},
            attach(0, 4u << 20),
            tav_record::WriteEvent{A, 1},
            tav_record::DigestEvent{0, 0, tav_record::FIRST_FRAME_OFFSET, 0x1234,
                                    std::vector<std::uint8_t>(tav_record::SLOT_TABLE_BYTES, 0)},
            tav_record::PollEvent{A, 1, 1000, 1'000'000, 2'000'000, 1000},
            tav_record::ReadEvent{A, 0},
            request(tav_driver::REQUEST_DETACH_ALL_BUFFERS),
            attach(1, 4096)};
  events.reserve(events.size() + 2 * count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    events.push_back(tav_record::WriteEvent{B, 1});
    events.push_back(tav_record::ReadEvent{B, 0});
  }
  events.push_back(tav_record::CloseEvent{3, 0, 0});
  return events;
}

// The recording of each shape, written once: its size per unit is found
// from two small ones (what they share, a load, cancels out), so the file
// comes to about TARGET_BYTES.
std::map<int, fs::path> files;
tav_bench::ScratchFiles scratch;

fs::path recording_file(int shape) {
  if (auto it = files.find(shape); it != files.end()) return it->second;
  const std::size_t sample = shape == RECORDED_SESSION ? 100 : 100'000;
  const auto size_of = [shape](std::size_t count) {
    return static_cast<double>(tav_record::encode(tav_record::Header{}, events_of(shape, count)).size());
  };
  const double shared = 2 * size_of(sample) - size_of(2 * sample);
  const double per_unit = (size_of(sample) - shared) / static_cast<double>(sample);
  const auto count = static_cast<std::size_t>((static_cast<double>(TARGET_BYTES) - shared) / per_unit);
  const std::vector<std::uint8_t> bytes =
      tav_record::encode(tav_record::Header{}, events_of(shape, count));
  const fs::path path = fs::temp_directory_path() / ("bench_recording_memory_" +
                                                     std::to_string(::getpid()) + "_" +
                                                     std::to_string(shape) + ".tavrec");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  files.emplace(shape, scratch.add(path));
  return path;
}

// The baseline: every byte of the file through read(2) into a small buffer.
std::size_t raw_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 64 * 1024> buffer;
  std::size_t done = 0;
  for (ssize_t n = ::read(fd, buffer.data(), buffer.size()); n > 0;
       n = ::read(fd, buffer.data(), buffer.size())) {
    benchmark::DoNotOptimize(buffer.data());
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done;
}

double seconds_per_raw_read(const fs::path& path, int rounds) {
  const double start = thread_seconds();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(raw_read(path));
  return (thread_seconds() - start) / rounds;
}

// What one pass found.
struct Pass {
  std::string error;  // the recording could not be opened
  std::uint64_t events = 0;
  bool clean = false;
  std::uint64_t written = 0;  // bytes of the JSON document
};

// `tavrec check REC`, as the tool runs it, without its printing.
Pass check(const fs::path& path) {
  Pass pass;
  auto reader = tav_record::RecordingReader::open(path.string());
  if (!reader) {
    pass.error = reader.error();
    return pass;
  }
  tav_record::RecordingCheck judge(reader->header());
  bool going = true;
  for (auto events = reader->next(); going && !events.empty(); events = reader->next()) {
    for (const Event& event : events) {
      going = judge.add(event);
      if (!going) break;
    }
  }
  const tav_record::CheckResult result = judge.finish();
  pass.events = reader->ending().events;
  pass.clean = !result.broken && reader->ending().complete();
  return pass;
}

// `tavrec show --json REC`, as the tool runs it, into a sink that discards.
Pass show_json(const fs::path& path) {
  Pass pass;
  auto reader = tav_record::RecordingReader::open(path.string());
  if (!reader) {
    pass.error = reader.error();
    return pass;
  }
  const auto write = [&pass](std::string_view text) {
    benchmark::DoNotOptimize(text.data());
    pass.written += text.size();
  };
  write("{\n" + tavrec::header_json(reader->header()) + "  \"parts\": [");
  tavrec::JsonSink document(write);
  tavrec::Splitter splitter(document);
  for (auto events = reader->next(); !events.empty(); events = reader->next()) {
    for (const Event& event : events) splitter.add(event);
  }
  const tavrec::Outcome outcome = splitter.finish();
  write("\n  ],\n  \"events\": " + std::to_string(reader->ending().events) +
        ",\n  \"failure\": " +
        (outcome.failure ? tavrec::json_string(*outcome.failure) : std::string("null")) + "\n}\n");
  pass.events = reader->ending().events;
  pass.clean = reader->ending().complete();
  return pass;
}

void BM_RawRead(benchmark::State& state) {
  const fs::path path = recording_file(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = raw_read(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

template <Pass (*Run)(const fs::path&)>
void BM_Pass(benchmark::State& state) {
  const fs::path path = recording_file(static_cast<int>(state.range(0)));
  const auto file_size = fs::file_size(path);
  double seconds = 0;
  Pass pass;
  for (auto _ : state) {
    const double start = thread_seconds();
    pass = Run(path);
    seconds += thread_seconds() - start;
    if (!pass.error.empty()) {
      state.SkipWithError(pass.error.c_str());
      return;
    }
  }
  // Baseline of the same run, then one pass under the memory probe.
  const double raw = seconds_per_raw_read(path, 5);
  std::size_t peak = 0;
  {
    tav_testing::MemoryProbe probe;
    benchmark::DoNotOptimize(Run(path));
    peak = probe.peak();
  }
  // The same pass seen by the kernel: every page touched counts, whoever
  // allocated it (malloc, a mapping), not only operator new.
  double resident_to_file = -1;  // -1: the system does not let the peak be reset
  // Heap freed by earlier passes (and by writing the file) is given back
  // first, or the pass would reuse it unseen.
  ::malloc_trim(0);
  if (reset_peak_resident()) {
    const std::size_t before = status_bytes("VmRSS");
    benchmark::DoNotOptimize(Run(path));
    const std::size_t high = status_bytes("VmHWM");
    resident_to_file =
        static_cast<double>(high > before ? high - before : 0) / static_cast<double>(file_size);
  }
  const double per_pass = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(file_size) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(file_size);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_to_file"] = static_cast<double>(peak) / static_cast<double>(file_size);
  state.counters["resident_growth_to_file"] = resident_to_file;
  state.counters["ratio_to_raw_read"] = per_pass / raw;
  state.counters["events"] = static_cast<double>(pass.events);
  if (pass.written > 0) state.counters["json_bytes"] = static_cast<double>(pass.written);
  state.counters["clean"] = pass.clean ? 1 : 0;
}

void BM_Check(benchmark::State& state) { BM_Pass<check>(state); }
void BM_ShowJson(benchmark::State& state) { BM_Pass<show_json>(state); }

// Arg: 0 = empty clock readings, 1 = a session's bare acknowledgements,
// 2 = a recorded session's invocation repeated. The bare acknowledgements
// follow no load the card's rules accept, so check stops at their fourth
// event: it is checked on the recorded session instead.
BENCHMARK(BM_RawRead)
    ->Arg(CLOCK_READINGS)
    ->Arg(ACKNOWLEDGEMENTS)
    ->Arg(RECORDED_SESSION)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)
    ->Arg(CLOCK_READINGS)
    ->Arg(RECORDED_SESSION)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowJson)
    ->Arg(CLOCK_READINGS)
    ->Arg(ACKNOWLEDGEMENTS)
    ->Arg(RECORDED_SESSION)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tav_bench::run_benchmarks(argc, argv)) return 1;
  return 0;
}
