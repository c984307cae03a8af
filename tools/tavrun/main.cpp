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
#include "tav_runtime/tracing.hpp"

namespace tavrun {
namespace {

// Paths and error texts may hold bytes that are not UTF-8: they are shown
// with replacement characters rather than refused.
void print_document(const nlohmann::ordered_json& document) {
  fmt::print("{}\n",
             document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

int fail(const ToolError& error) {
  std::fflush(stdout);
  fmt::print(stderr, "error: {}\n", error.display());
  return 1;
}

int list(const Options& options) {
  std::expected<tav_package::Application, ToolError> app = read_package(options.package);
  std::optional<nlohmann::ordered_json> package;
  if (app) package = package_summary(options.package, *app);
  if (options.json) print_document(list_document(package, app ? nullptr : &app.error()));
  if (!app) return fail(app.error());
  if (!options.json) fmt::print("{}", call_table(*app));
  return 0;
}

int run(const Options& options) {
  RunReport report;
  ProgressLine progress(stderr, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  std::expected<void, ToolError> result =
      run_calls(options, report, progress, [&](const InvocationRecord& record) {
        if (options.json) return;
        fmt::print("{}", invocation_line(record));
        std::fflush(stdout);
      });
  if (options.json) print_document(run_document(report, result ? nullptr : &result.error()));
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace
}  // namespace tavrun

int main(int argc, char** argv) {
  using namespace tavrun;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::expected<Options, std::string> options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "error: {}\n{}(tavrun --help shows every option)\n", options.error(),
               usage_hint());
    return 2;
  }
  if (options->help) {
    fmt::print("{}", help_text());
    return 0;
  }
  tav_runtime::init_tracing();
  tav_emulator::select_from_environment();
  const auto recording = tav_record::record_from_environment(options->package);
  try {
    return options->list ? list(*options) : run(*options);
  } catch (const std::exception& e) {
    // Only exhausted memory gets here; unwinding has released the card.
    std::fflush(stdout);
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
}
