// tavrun: loads any application package onto the card (or the emulated
// card) and invokes its host calls with the caller's inputs, reporting each
// invocation's output size, time and digest and optionally keeping the
// outputs. See `tavrun --help` and README.md.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "card_report.hpp"
#include "card_selection.hpp"
#include "cards_run.hpp"
#include "options.hpp"
#include "report.hpp"
#include "run.hpp"
#include "tav_driver/platform.hpp"
#include "tav_emulator/selection.hpp"
#include "tav_record/environment.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"
#include "tav_runtime/trace_file.hpp"
#include "tav_runtime/tracing.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_tools/standard_output.hpp"

namespace tavrun {
namespace {

using tav_tools::CheckedOutput;

// Paths and error texts may hold bytes that are not UTF-8: they are shown
// with replacement characters rather than refused.
void print_document(CheckedOutput& out, const nlohmann::ordered_json& document) {
  out.write(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// The error that ends a run stopped on request: main says why instead.
bool stopped(const ToolError& error) {
  const tav_driver::DriverError* driver = error.driver_error();
  return driver != nullptr && tav_driver::is_stopped(*driver);
}

int fail(const ToolError& error) {
  std::fflush(stdout);
  // Under a replayed recording, a host that left it ends with whatever its
  // wait saw of the faulted card; the departure is the cause worth saying.
  if (const auto divergence = tav_record::process_replay_divergence()) {
    fmt::print(stderr, "error: the run left its recording at {}\n", *divergence);
    return 1;
  }
  if (stopped(error)) return 1;
  fmt::print(stderr, "error: {}\n", error.display());
  return error.exit_status();
}

int list(CheckedOutput& out, const Options& options) {
  std::expected<tav_package::Application, ToolError> app = read_package(options.package);
  std::optional<nlohmann::ordered_json> package;
  if (app) package = package_summary(options.package, *app);
  if (options.json) print_document(out, list_document(package, app ? nullptr : &app.error()));
  if (!app) return fail(app.error());
  if (!options.json) out.write(call_table(*app));
  return 0;
}

int run(CheckedOutput& out, const Options& options, const SelectedCard& selected) {
  RunReport report;
  report.device = selected.card.node;
  report.emulated = selected.card.emulated;
  report.final_mark = options.final_mark;
  ProgressLine progress(stderr, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  std::vector<std::string> output_dirs;
  if (options.output_dir) output_dirs.push_back(*options.output_dir);
  CardRun card{selected.card, options.output_dir, nullptr, {}};
  card.on_wait = [&progress](const tav_driver::DriverError& busy) {
    progress.clear();
    std::fputs(waiting_line(busy).c_str(), stderr);
  };
  std::expected<PreparedRun, ToolError> prepared =
      prepare_run(options, output_dirs, report.package);
  // Only the JSON document needs the invocations kept; the report lines are
  // printed as they come, so a long run costs no memory per invocation.
  std::expected<void, ToolError> result =
      !prepared ? std::expected<void, ToolError>(std::unexpected(std::move(prepared.error())))
                : run_on_card(options, *prepared, card, report, progress,
                              [&](const InvocationRecord& record) {
                                if (options.json) {
                                  report.invocations.push_back(record);
                                  return;
                                }
                                // A failed line asks the run to stop before the next invocation.
                                out.write(invocation_line(record));
                              });
  if (options.json) print_document(out, run_document(report, result ? nullptr : &result.error()));
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace
}  // namespace tavrun

int main(int argc, char** argv) {
  using namespace tavrun;
  // First, while this is the only thread: SIGINT and the like become a stop
  // request that the run honours and unwinds from.
  tav_tools::SignalStop::install();
  tav_tools::CheckedOutput& out = tav_tools::standard_output();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::expected<Options, std::string> options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "error: {}\n{}(tavrun --help shows every option)\n", options.error(),
               usage_hint());
    return 2;
  }
  if (options->help) {
    out.write(help_text());
    return tav_tools::exit_status("tavrun", 0, out);
  }
  if (options->version) {
    out.write(fmt::format("tavrun {}\n", TAV_VERSION));
    return tav_tools::exit_status("tavrun", 0, out);
  }
  tav_runtime::init_tracing();
  const auto trace = tav_runtime::TraceFile::from_environment({}, tav_tools::stop_token());
  // A mistyped setting is a usage error, said before anything is read or
  // opened: it must neither run a different scenario nor reach the real card.
  if (auto selected = tav_emulator::select_from_environment(); !selected) {
    fmt::print(stderr, "error: {}\n", selected.error());
    return 2;
  }
  // Which cards, said before anything is read or opened; --list opens none.
  std::vector<SelectedCard> cards;
  if (!options->list) {
    auto selected = select_cards(*options, tav_driver::process_platform());
    if (!selected) {
      fmt::print(stderr, "error: {}\n", selected.error());
      return tav_tools::exit_status("tavrun", 2, out);
    }
    cards = std::move(*selected);
  }
  // One card: the process platform is recorded (or replayed) as a whole.
  // Several: each card gets a recorder of its own, handed to its runtime
  // only, so each recording holds one card's calls.
  std::optional<tav_record::EnvironmentRecording> recording;
  std::vector<std::unique_ptr<tav_record::Recorder>> recorders;
  if (cards.size() <= 1) {
    auto whole = tav_record::record_from_environment(options->package, tav_tools::stop_token());
    if (!whole) {
      fmt::print(stderr, "error: {}\n", whole.error());
      return tav_tools::exit_status("tavrun", 2, out);
    }
    recording = std::move(*whole);
  } else {
    std::vector<std::string> labels;
    labels.reserve(cards.size());
    for (const SelectedCard& card : cards) labels.push_back(fmt::format("{}", *card.index));
    auto each = tav_record::record_cards_from_environment(
        tav_driver::process_platform(), labels, options->package, tav_tools::stop_token());
    if (!each) {
      fmt::print(stderr, "error: {}\n", each.error());
      return tav_tools::exit_status("tavrun", 2, out);
    }
    recorders = std::move(*each);
  }
  int status = 1;
  try {
    if (options->list) {
      status = list(out, *options);
    } else if (cards.size() == 1) {
      status = run(out, *options, cards.front());
    } else {
      status = run_on_cards(out, *options, cards, recorders, fail);
    }
  } catch (const std::exception& e) {
    // Only exhausted memory gets here; unwinding has released the card.
    std::fflush(stdout);
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return tav_tools::exit_status("tavrun", status, out);
}
