// tavrec: looks at a recording of a run's card interface. `tavrec check REC`
// judges it by the card's rules; `tavrec show REC` prints its parts
// (bring-up, replay and bootloader, the load with its batches, the session
// with its phases), as JSON with --json, and writes them as a trace file
// with --trace. See `tavrec --help` and README.md.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "summary.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_record/check.hpp"
#include "tav_record/reader.hpp"
#include "tav_runtime/trace_recorder.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_tools/standard_output.hpp"

namespace {

constexpr const char* HELP =
    "tavrec: look at a recording of a run's card interface (TAV_RECORD=<path>)\n"
    "\n"
    "usage:\n"
    "  tavrec check REC\n"
    "      judges the recording by the card's rules, as the strict emulated card\n"
    "      judges a live host: prints how many accesses each rule judged, or the\n"
    "      first rule broken with its reason, the event and the events before it\n"
    "  tavrec show REC [--package PKG] [--json] [--trace OUT.json]\n"
    "      the recording's header and its parts: bring-up, replay and bootloader,\n"
    "      the load with its batches, the session with its start and phases;\n"
    "      --package names the recorded run's package (its digest must match the\n"
    "      recording's), whose calls split the session into invocations;\n"
    "      --json prints the same as one JSON document; --trace writes the parts\n"
    "      as a trace file in the format TAV_TRACE writes\n"
    "  tavrec --help | --version\n"
    "\n"
    "A recording replays as the card with TAV_EMULATOR=replay=REC.\n"
    "Exit status: 0 shown or clean, 1 a rule broken (check), 2 the recording,\n"
    "the options or standard output are unusable; 128 + N after signal N (the\n"
    "command ends its work first).\n";

tav_tools::CheckedOutput& out() { return tav_tools::standard_output(); }

int usage_error(std::string_view message) {
  fmt::print(stderr, "error: {}\n(tavrec --help shows every option)\n", message);
  return 2;
}

std::expected<void, std::string> write_trace(const tavrec::Summary& summary,
                                             const std::string& path) {
  // Streamed into a file that replaces the target only once complete.
  auto file = tav_os::AtomicFile::create(path);
  if (!file) return std::unexpected(file.error().display());
  {
    std::int64_t now = 0;
    tav_runtime::TraceRecorder trace(
        [&] { return std::chrono::nanoseconds(now); }, "recorded host",
        [&](std::string_view text) { return file->append(text).has_value(); });
    const auto span = [&](const auto& self, const tavrec::Part& part) -> void {
      now = part.start_ns;
      const auto id = trace.open("tav_record", part.name, {});
      for (const tavrec::Part& child : part.children) self(self, child);
      now = part.end_ns;
      trace.close(id);
    };
    for (const tavrec::Part& part : summary.parts) span(span, part);
    trace.finish();
  }
  if (auto written = file->commit(); !written) return std::unexpected(written.error().display());
  return {};
}

// Events shown before the one that broke a rule.
constexpr std::size_t LEADING_EVENTS = 8;

int check(const std::vector<std::string_view>& args) {
  if (args.size() != 1 || args[0].starts_with("-")) {
    return usage_error(args.empty() ? "check needs a recording" : "check takes one recording");
  }
  auto recording = tav_record::read_recording_file(std::string(args[0]));
  if (!recording) {
    fmt::print(stderr, "error: {}\n", recording.error());
    return 2;
  }
  if (!recording->ending.complete()) {
    out().write(fmt::format("note: {}\n", recording->ending.describe()));
  }
  const tav_record::CheckResult result = tav_record::check_recording(*recording);
  if (!result.broken) {
    std::uint64_t total = 0;
    for (const std::uint64_t n : result.judged) total += n;
    out().write(fmt::format("clean: {} events, {} judgements\n", recording->events.size(), total));
    for (const tav_emulator::Rule rule : tav_emulator::ALL_RULES) {
      out().write(fmt::format("  {:<20} {}\n", tav_emulator::rule_name(rule),
                              result.judged[static_cast<std::size_t>(rule)]));
    }
    return 0;
  }
  const auto& broken = *result.broken;
  out().write(fmt::format("broken: {}\n", broken.reason));
  if (broken.now_ns) {
    out().write(fmt::format("at event {} ({}), {:.3f} ms into the run\n", broken.event,
                            tav_record::describe_with_answer(recording->events[broken.event]),
                            *broken.now_ns / 1e6));
  } else {
    out().write(fmt::format("at event {} ({})\n", broken.event,
                            tav_record::describe_with_answer(recording->events[broken.event])));
  }
  const std::size_t first = broken.event > LEADING_EVENTS ? broken.event - LEADING_EVENTS : 0;
  if (first < broken.event) out().write("events before it:\n");
  for (std::size_t i = first; i < broken.event; ++i) {
    out().write(
        fmt::format("  event {}: {}\n", i, tav_record::describe_with_answer(recording->events[i])));
  }
  return 1;
}

// The package at `path`, when it is the one the recording names.
std::expected<tav_package::Application, std::string> recorded_package(
    const std::string& path, const tav_record::Header& header) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  const std::span<const std::byte> file = std::as_bytes(std::span(bytes));
  const std::uint64_t digest = tav_record::package_digest(file);
  if (header.package_digest && *header.package_digest != digest) {
    return std::unexpected(
        fmt::format("{} is not the recorded run's package (digest {:016x}, the "
                    "recording names {:016x})",
                    path, digest, *header.package_digest));
  }
  auto application = tav_package::Application::read(file);
  if (!application) {
    return std::unexpected(fmt::format("{}: {}", path, application.error().display()));
  }
  return std::move(*application);
}

int show(const std::vector<std::string_view>& args) {
  std::optional<std::string> recording_path;
  std::optional<std::string> trace_path;
  std::optional<std::string> package_path;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--trace") {
      if (i + 1 >= args.size()) return usage_error("--trace needs a file");
      trace_path = std::string(args[++i]);
    } else if (args[i] == "--package") {
      if (i + 1 >= args.size()) return usage_error("--package needs a file");
      package_path = std::string(args[++i]);
    } else if (args[i].starts_with("-")) {
      return usage_error(fmt::format("unknown option {}", args[i]));
    } else if (recording_path) {
      return usage_error("show takes one recording");
    } else {
      recording_path = std::string(args[i]);
    }
  }
  if (!recording_path) return usage_error("show needs a recording");
  auto recording = tav_record::read_recording_file(*recording_path);
  if (!recording) {
    fmt::print(stderr, "error: {}\n", recording.error());
    return 2;
  }
  std::optional<tav_package::Application> application;
  if (package_path) {
    auto read = recorded_package(*package_path, recording->header);
    if (!read) {
      fmt::print(stderr, "error: {}\n", read.error());
      return 2;
    }
    application = std::move(*read);
  }
  const tavrec::Summary summary =
      tavrec::summarize(*recording, application ? &*application : nullptr);
  if (json) {
    out().write(fmt::format(
        "{}\n", tavrec::summary_json(*recording, summary)
                    .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  } else {
    out().write(tavrec::summary_text(*recording, summary));
  }
  if (trace_path) {
    if (auto written = write_trace(summary, *trace_path); !written) {
      fmt::print(stderr, "error: {}\n", written.error());
      return 2;
    }
  }
  return 0;
}

int run(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage_error("a command is needed");
  if (args[0] == "--help" || args[0] == "-h") {
    out().write(HELP);
    return 0;
  }
  if (args[0] == "--version") {
    out().write(fmt::format("tavrec {} (recording format {})\n", TAV_RUNTIME_VERSION,
                            tav_record::FORMAT_VERSION));
    return 0;
  }
  if (args[0] == "check") return check({args.begin() + 1, args.end()});
  if (args[0] == "show") return show({args.begin() + 1, args.end()});
  return usage_error(fmt::format("unknown command {}", args[0]));
}

}  // namespace

int main(int argc, char** argv) {
  // First, while this is the only thread: an interrupted command still
  // writes its output whole, then exits 128 + the signal.
  tav_tools::SignalStop::install();
  const int status = run(std::vector<std::string_view>(argv + 1, argv + argc));
  return tav_tools::exit_status("tavrec", status, out(), 2);
}
