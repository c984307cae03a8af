// tavrec: looks at a recording of a run's card interface. `tavrec check REC`
// judges it by the card's rules; `tavrec show REC` prints its parts
// (bring-up, replay and bootloader, the load with its batches, the session
// with its phases, the teardown), as JSON with --json, and writes them as a
// trace file with --trace. Both stream the recording. See `tavrec --help`
// and README.md.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "part_sinks.hpp"
#include "summary.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_os/bounded_read.hpp"
#include "tav_os/output_path.hpp"
#include "tav_record/check.hpp"
#include "tav_record/reader.hpp"
#include "tav_runtime/trace_recorder.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_tools/standard_output.hpp"

namespace {

// The text printed for --help and -h; the package limits and exit statuses it states are the
// constants below and the values check and show return.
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
    "      the load with its batches, the session with its start and phases, the\n"
    "      teardown; a step whose wait never saw the card done is said so, and a\n"
    "      failed run is named by the step that failed;\n"
    "      --package names the recorded run's package (its digest must match the\n"
    "      recording's), whose calls split the session into invocations; a\n"
    "      package given as a stream (a FIFO) is read up to 64 MiB;\n"
    "      --json prints the same as one JSON document, written as it goes;\n"
    "      --trace writes the parts as a trace file in the format TAV_TRACE writes\n"
    "  tavrec --help | --version\n"
    "\n"
    "Both read the recording as a stream, in memory that does not grow with its\n"
    "length; a recording that is cut (no end marker: the run was killed, the disk\n"
    "filled) or damaged is shown or judged up to there, and said to be so.\n"
    "REC may be a FIFO; Ctrl-C ends the wait for its writer.\n"
    "\n"
    "Environment: tavrec reads no environment variable of its own. A recording\n"
    "is made with TAV_RECORD=<path> and replays as the card with\n"
    "TAV_EMULATOR=replay=<path>, in tavrun and the Python module.\n"
    "\n"
    "Exit status:\n"
    "  0    shown, or judged clean, whole\n"
    "  1    a rule broken (check)\n"
    "  2    the recording, the package, the options, an output file or standard\n"
    "       output unusable\n"
    "  3    the recording is cut or damaged: what it holds was shown or judged\n"
    "       clean up to there\n"
    "  128+N  ended by signal N (130 Ctrl-C, 143 SIGTERM); 141 when standard\n"
    "       output's reader went away\n";

// The exit statuses check and show return besides 0; every problem with arguments, recording,
// package or output file returns EXIT_UNUSABLE.
constexpr int EXIT_BROKEN = 1;
constexpr int EXIT_UNUSABLE = 2;
constexpr int EXIT_INCOMPLETE = 3;

// The most a package can hold: a regular file larger than this is refused
// before it is read. A package given as a stream (a FIFO, a device) is read
// only up to the smaller bound, so that one that never ends (/dev/zero) is
// refused within a moment instead of filling memory.
constexpr std::uint64_t PACKAGE_FILE_LIMIT = std::uint64_t{4} << 30;
// Worked out, 4 << 30 is 4 GiB for a regular file and 64 << 20 is 64 MiB for a stream, the figure
// the help text gives for a FIFO.
constexpr std::uint64_t PACKAGE_STREAM_LIMIT = std::uint64_t{64} << 20;

// Every report goes through this one checked writer instead of stdio directly, and main hands the
// same object to exit_status at the end.
tav_tools::CheckedOutput& out() { return tav_tools::standard_output(); }

// Reports a command-line misuse with a pointer to --help and returns the status main exits with.
int usage_error(std::string_view message) {
  fmt::print(stderr, "error: {}\n(tavrec --help shows every option)\n", message);
  return EXIT_UNUSABLE;
}

// Same status as usage_error but without the --help hint, for a recording, package or output file
// that cannot be used.
int unusable(std::string_view message) {
  fmt::print(stderr, "error: {}\n", message);
  return EXIT_UNUSABLE;
}

// Streams the recording through RecordingCheck in batches from reader->next(), where an empty
// batch means nothing is left. Judging stops at the first event add refuses, so the report names
// the first broken rule. Returns 1 when a rule is broken, 3 when none is but the recording's
// ending is not complete, else 0.
int check(const std::vector<std::string_view>& args) {
  // A lone argument starting with '-' is refused instead of being taken as a recording path.
  if (args.size() != 1 || args[0].starts_with("-")) {
    return usage_error(args.empty() ? "check needs a recording" : "check takes one recording");
  }
  // The stop token lets Ctrl-C end a wait for a FIFO's writer while opening.
  auto reader = tav_record::RecordingReader::open(std::string(args[0]), tav_tools::stop_token());
  if (!reader) return unusable(tavrec::printable(reader.error()));
  tav_record::RecordingCheck judge(reader->header());
  bool going = true;
  // going is tested here as well as in the inner loop, so no further batch is read once a rule
  // breaks.
  for (auto events = reader->next(); going && !events.empty(); events = reader->next()) {
    for (const tav_record::Event& event : events) {
      going = judge.add(event);
      if (!going) break;
    }
  }
  // finish is called whether or not judging broke off; result.broken holds the failure to report.
  const tav_record::CheckResult result = judge.finish();
  const tav_record::Ending& ending = reader->ending();
  if (result.broken) {
    const auto& broken = *result.broken;
    // Event texts hold the recording's own bytes (a path): escaped.
    const std::string what = tavrec::printable(broken.what);
    out().write(fmt::format("broken: {}\n", tavrec::printable(broken.reason)));
    // The time is printed only when the broken entry carries one; nanoseconds over 1e6 give
    // milliseconds, so 2500000 ns prints as 2.500 ms.
    if (broken.now_ns) {
      out().write(fmt::format("at event {} ({}), {:.3f} ms into the run\n", broken.event, what,
                              static_cast<double>(*broken.now_ns) / 1e6));
    } else {
      out().write(fmt::format("at event {} ({})\n", broken.event, what));
    }
    if (!broken.before.empty()) out().write("events before it:\n");
    for (const auto& [at, text] : broken.before) {
      out().write(fmt::format("  event {}: {}\n", at, tavrec::printable(text)));
    }
    return EXIT_BROKEN;
  }
  // The sum of the per-rule counts listed below: rules judging 10, 0 and 5 accesses give 15
  // judgements.
  std::uint64_t total = 0;
  for (const std::uint64_t n : result.judged) total += n;
  // A cut or damaged recording that broke no rule is still reported, with ending.describe() first,
  // and exits 3.
  const bool whole = ending.complete();
  if (whole) {
    out().write(fmt::format("clean: {} events, {} judgements\n", ending.events, total));
  } else {
    out().write(fmt::format("{}\nno rule broken in the {} events before it, {} judgements\n",
                            tavrec::printable(ending.describe()), ending.events, total));
  }
  // One line per rule in ALL_RULES order, its count looked up with the rule's enum value as index.
  for (const tav_rules::Rule rule : tav_rules::ALL_RULES) {
    out().write(fmt::format("  {:<20} {}\n", tav_rules::rule_name(rule),
                            result.judged[static_cast<std::size_t>(rule)]));
  }
  return whole ? 0 : EXIT_INCOMPLETE;
}

// The package at `path`, when it is the one the recording names.
[[nodiscard]] std::expected<tav_package::Application, std::string> recorded_package(
    const std::string& path, const tav_record::Header& header) {
  // Opened with the stop token, so a FIFO with no writer can be given up with Ctrl-C.
  auto fd = tav_os::open_input(path, tav_tools::stop_token());
  if (!fd) return std::unexpected(fd.error().display());
  struct stat status {};
  // A failed fstat counts as not regular, so the smaller stream limit applies.
  const bool regular = ::fstat(fd->get(), &status) == 0 && S_ISREG(status.st_mode);
  auto bytes = tav_os::read_descriptor(fd->get(), path,
                                       regular ? PACKAGE_FILE_LIMIT : PACKAGE_STREAM_LIMIT,
                                       tav_tools::stop_token());
  if (!bytes) return std::unexpected(bytes.error().display());
  const std::span<const std::byte> file = std::as_bytes(std::span(*bytes));
  // The digest is taken over the raw bytes before parsing, so a mismatch is reported even for a
  // file that would not parse.
  const std::uint64_t digest = tav_record::package_digest(file);
  // With no digest in the header, any package is accepted here and only has to parse.
  if (header.package_digest && *header.package_digest != digest) {
    return std::unexpected(
        fmt::format("{} is not the recorded run's package (digest {:016x}, the "
                    "recording names {:016x})",
                    tavrec::printable(path), digest, *header.package_digest));
  }
  auto application = tav_package::Application::read(file);
  if (!application) {
    return std::unexpected(
        fmt::format("{}: {}", tavrec::printable(path), application.error().display()));
  }
  return std::move(*application);
}

// The parts as spans of a trace file, on the recorded clock.
class TraceSink final : public tavrec::PartSink {
 public:
  // The recorder's clock reads now_, which opened and closed set just before each open and close,
  // so spans carry recorded times rather than the wall clock. The writer keeps the first append
  // error and answers false from then on.
  explicit TraceSink(tav_os::AtomicFile& file)
      : trace_([this] { return std::chrono::nanoseconds(now_); }, "recorded host",
               [&file, this](std::string_view text) {
                 if (auto appended = file.append(text); !appended && !error_) {
                   error_ = appended.error().display();
                 }
                 return !error_.has_value();
               }) {}
  void opened(const tavrec::Part& part) override {
    // Times before the recording's origin are clamped to 0, so no span starts at a negative time.
    now_ = std::max(part.start_ns, 0L);
    // ids_ mirrors the stack of open parts, since parts close innermost first.
    ids_.push_back(trace_.open("tav_record", part.name, {}));
  }
  void closed(const tavrec::Part& part) override {
    now_ = std::max(part.end_ns, 0L);
    if (ids_.empty()) return;
    trace_.close(ids_.back());
    ids_.pop_back();
  }
  // The recorder is finished before error_ is read, so an error from its last writes is returned
  // too.
  [[nodiscard]] std::optional<std::string> finish() {
    trace_.finish();
    return error_;
  }

 private:
  std::int64_t now_ = 0;
  std::vector<tav_log::SpanId> ids_;
  std::optional<std::string> error_;
  // Declared after now_ and error_, so those are initialised before the recorder whose callbacks
  // read them.
  tav_runtime::TraceRecorder trace_;
};

// A recording cut after 120 events gives {"kind": "cut", "events": 120, "byte": ..., "reason":
// ..., "description": ...}; a complete one only kind and events. Every kind other than complete
// and cut is written as damaged.
std::string ending_json(const tav_record::Ending& ending) {
  const char* kind = ending.kind == tav_record::Ending::Kind::complete ? "complete"
                     : ending.kind == tav_record::Ending::Kind::cut    ? "cut"
                                                                       : "damaged";
  std::string text = fmt::format("{{\"kind\": \"{}\", \"events\": {}", kind, ending.events);
  if (!ending.complete()) {
    text += fmt::format(", \"byte\": {}, \"reason\": {}, \"description\": {}", ending.byte,
                        tavrec::json_string(ending.reason), tavrec::json_string(ending.describe()));
  }
  return text + "}";
}

int show(const std::vector<std::string_view>& args) {
  std::optional<std::string> recording_path;
  std::optional<std::string> trace_path;
  std::optional<std::string> package_path;
  bool json = false;
  // Options may come before or after the recording; a second non-option argument is refused.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--trace") {
      if (i + 1 >= args.size()) return usage_error("--trace needs a file");
      // The argument after --trace is taken whatever it is, even one beginning with '-'.
      trace_path = std::string(args[++i]);
    } else if (args[i] == "--package") {
      if (i + 1 >= args.size()) return usage_error("--package needs a file");
      package_path = std::string(args[++i]);
    } else if (args[i].starts_with("-")) {
      return usage_error(fmt::format("unknown option {}", tavrec::printable(args[i])));
    } else if (recording_path) {
      return usage_error("show takes one recording");
    } else {
      recording_path = std::string(args[i]);
    }
  }
  if (!recording_path) return usage_error("show needs a recording");
  // A trace that cannot be written is said before any work.
  if (trace_path) {
    if (auto usable = tav_os::check_output_path(*trace_path); !usable) {
      return unusable(usable.error().display());
    }
  }
  // The recording is opened before the package, whose digest is checked against this header.
  auto reader = tav_record::RecordingReader::open(*recording_path, tav_tools::stop_token());
  if (!reader) return unusable(tavrec::printable(reader.error()));
  std::optional<tav_package::Application> application;
  if (package_path) {
    auto read = recorded_package(*package_path, reader->header());
    if (!read) return unusable(read.error());
    application = std::move(*read);
  }
  std::optional<tav_os::AtomicFile> trace_file;
  std::optional<TraceSink> trace;
  if (trace_path) {
    tav_os::AtomicFile::Options options;
    options.stop = tav_tools::stop_token();
    auto file = tav_os::AtomicFile::create(*trace_path, std::move(options));
    if (!file) return unusable(file.error().display());
    trace_file.emplace(std::move(*file));
    // trace holds a reference into trace_file; trace_file is declared first, so it outlives the
    // sink.
    trace.emplace(*trace_file);
  }

  const auto write = [](std::string_view text) { out().write(text); };
  tavrec::TextSink text(write);
  tavrec::JsonSink document(write);
  // Text or JSON on standard output, never both; the trace sink is added beside either.
  std::vector<tavrec::PartSink*> sinks{json ? static_cast<tavrec::PartSink*>(&document) : &text};
  if (trace) sinks.push_back(&*trace);
  tavrec::Fanout fanout(sinks);

  if (json) {
    // The document is opened here and header_json's members end with commas, so JsonSink's
    // elements land inside "parts": [.
    out().write("{\n" + tavrec::header_json(reader->header()) + "  \"parts\": [");
  } else {
    out().write(tavrec::header_text(reader->header()));
  }
  // Without a package the splitter gets null and numbers session phases without naming
  // invocations.
  tavrec::Splitter splitter(fanout, application ? &*application : nullptr);
  for (auto events = reader->next(); !events.empty(); events = reader->next()) {
    for (const tav_record::Event& event : events) splitter.add(event);
    // Checked once per batch; after a stop, finish still closes the open parts so the output stays
    // whole.
    if (tav_tools::stop_token().stop_requested()) break;
  }
  // finish must come before the closing text, since the parts it closes are still written into the
  // array.
  const tavrec::Outcome outcome = splitter.finish();
  const tav_record::Ending& ending = reader->ending();
  if (json) {
    out().write(fmt::format(
        "\n  ],\n  \"events\": {},\n  \"ending\": {},\n  \"failure\": {}\n}}\n", ending.events,
        ending_json(ending),
        outcome.failure ? tavrec::json_string(*outcome.failure) : std::string("null")));
  } else {
    out().write(fmt::format("{} events\n", ending.events));
    if (!ending.complete()) {
      out().write(fmt::format("recording {}\n", tavrec::printable(ending.describe())));
    }
    if (outcome.failure) out().write(fmt::format("failed: {}\n", *outcome.failure));
  }
  if (trace) {
    // The trace is committed only after every span was written and no append failed; otherwise
    // show ends with status 2 without committing.
    if (auto error = trace->finish()) return unusable(*error);
    if (auto written = trace_file->commit(); !written) return unusable(written.error().display());
  }
  // Output written in full but from a cut or damaged recording still exits 3.
  return ending.complete() ? 0 : EXIT_INCOMPLETE;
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
  // The arguments after the command are passed on as a new vector of the same views.
  if (args[0] == "check") return check({args.begin() + 1, args.end()});
  if (args[0] == "show") return show({args.begin() + 1, args.end()});
  return usage_error(fmt::format("unknown command {}", tavrec::printable(args[0])));
}

}  // namespace

int main(int argc, char** argv) {
  // First, while this is the only thread: an interrupted command still
  // writes its output whole, then exits 128 + the signal.
  tav_tools::SignalStop::install();
  // The views point into argv, which stays valid for the whole run.
  const int status = run(std::vector<std::string_view>(argv + 1, argv + argc));
  return tav_tools::exit_status("tavrec", status, out(), 2);
}
