// tavrun: loads any application package onto the card (or the emulated
// card) and invokes its host calls with the caller's inputs, reporting each
// invocation's output size, time and digest and optionally keeping the
// outputs. See `tavrun --help` and README.md.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "report.hpp"
#include "run.hpp"
#include "tav_emulator/selection.hpp"
#include "tav_record/environment.hpp"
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

int run(CheckedOutput& out, const Options& options) {
  RunReport report;
  ProgressLine progress(stderr, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  // Only the JSON document needs the invocations kept; the report lines are
  // printed as they come, so a long run costs no memory per invocation.
  std::expected<void, ToolError> result =
      run_calls(options, report, progress, [&](const InvocationRecord& record) {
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
  const auto recording =
      tav_record::record_from_environment(options->package, tav_tools::stop_token());
  if (!recording) {
    fmt::print(stderr, "error: {}\n", recording.error());
    return tav_tools::exit_status("tavrun", 2, out);
  }
  int status = 1;
  try {
    status = options->list ? list(out, *options) : run(out, *options);
  } catch (const std::exception& e) {
    // Only exhausted memory gets here; unwinding has released the card.
    std::fflush(stdout);
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return tav_tools::exit_status("tavrun", status, out);
}
