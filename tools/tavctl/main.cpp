// tavctl: lists the cards this process may use, who holds them, and checks
// that they work (health: bring-up and configuration; validate: a load and
// invocations checked against the card's output formula). See `tavctl
// --help` and README.md.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "materials.hpp"
#include "options.hpp"
#include "report.hpp"
#include "selection.hpp"
#include "slurm_commands.hpp"
#include "tav_emulator/selection.hpp"
#include "tav_runtime/trace_file.hpp"
#include "tav_runtime/tracing.hpp"
#include "tav_runtime/visible_cards.hpp"
#include "tav_tools/busy_status.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_tools/standard_output.hpp"

namespace tavctl {
namespace {

using tav_tools::CheckedOutput;

constexpr int FAILED_STATUS = 1;
constexpr int USAGE_STATUS = 2;
// A card named on the command line is held by another process.
using tav_tools::BUSY_STATUS;

int usage_error(std::string_view message) {
  fmt::print(stderr, "error: {}\n{}(tavctl --help shows every command and option)\n", message,
             usage_text());
  return USAGE_STATUS;
}

int list(CheckedOutput& out, const Options& options, std::vector<SelectedCard> cards) {
  if (options.command == Command::Who) {
    std::erase_if(cards, [](const SelectedCard& s) { return !s.card.holder.has_value(); });
  }
  const Table table(cards, false);
  std::vector<CardReport> reports;
  reports.reserve(cards.size());
  for (SelectedCard& selected : cards) reports.push_back({std::move(selected), std::nullopt});
  if (options.json) {
    out.write(cards_document(reports));
    return 0;
  }
  std::string text = table.header();
  for (const CardReport& report : reports) text += table.row(report);
  out.write(text);
  return 0;
}

// The status of a finished check of `reports`: a failure outranks a card
// named on the command line that another process holds.
int check_status(std::span<const CardReport> reports) {
  bool busy = false;
  for (const CardReport& report : reports) {
    if (report.outcome->status == Status::Failed) return FAILED_STATUS;
    busy = busy || (report.outcome->status == Status::Busy && report.selected.named);
  }
  return busy ? BUSY_STATUS : 0;
}

int check(CheckedOutput& out, const Options& options, const std::vector<SelectedCard>& cards) {
  auto materials = prepare_materials(options);
  if (!materials) {
    // A stop while waiting on a FIFO: main says why.
    if (!tav_tools::stop_token().stop_requested())
      fmt::print(stderr, "error: {}\n", materials.error());
    return FAILED_STATUS;
  }
  std::optional<Workload> workload;
  if (options.command == Command::Validate) {
    auto made = make_workload(options.level);
    if (!made) {
      fmt::print(stderr, "error: the validation package: {}\n", made.error());
      return FAILED_STATUS;
    }
    workload = std::move(*made);
  }
  const Table table(cards, true);
  if (!options.json) out.write(table.header());
  std::vector<CardReport> reports;
  bool stopped = false;
  for (const SelectedCard& selected : cards) {
    if (tav_tools::stop_token().stop_requested()) {
      stopped = true;
      break;
    }
    CardOutcome outcome = check_card(selected.card, *materials, workload ? &*workload : nullptr);
    stopped = outcome.stopped;
    reports.push_back({selected, std::move(outcome)});
    if (!options.json) out.write(table.row(reports.back()));
    if (stopped) break;
  }
  // Stopped: the cards checked so far, and the status main turns into 128 + N.
  if (options.json) out.write(cards_document(reports));
  return stopped ? FAILED_STATUS : check_status(reports);
}

}  // namespace
}  // namespace tavctl

int main(int argc, char** argv) {
  using namespace tavctl;
  // First, while this is the only thread: SIGINT and the like become a stop
  // request that the check of the current card honours and unwinds from.
  tav_tools::SignalStop::install();
  tav_tools::CheckedOutput& out = tav_tools::standard_output();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::expected<Options, std::string> options = parse_options(args);
  if (!options) return usage_error(options.error());
  if (options->help) {
    out.write(help_text());
    return tav_tools::exit_status("tavctl", 0, out);
  }
  if (options->version) {
    out.write(fmt::format("tavctl {}\n", TAV_VERSION));
    return tav_tools::exit_status("tavctl", 0, out);
  }
  tav_runtime::init_tracing();
  const auto trace = tav_runtime::TraceFile::from_environment(
      [](const std::string& path, const std::string& reason) {
        fmt::print(stderr, "tavctl: could not write trace file {}: {}\n", path, reason);
      },
      tav_tools::stop_token());
  // A mistyped setting must neither check a different scenario nor reach
  // the real cards.
  if (auto selected = tav_emulator::select_from_environment(); !selected) {
    fmt::print(stderr, "error: {}\n", selected.error());
    return USAGE_STATUS;
  }
  tav_driver::Platform& platform = tav_driver::process_platform();
  if (options->command == Command::SlurmGresConf || options->command == Command::SlurmTaskProlog) {
    // Every card of the host, whatever TAV_VISIBLE_DEVICES says: Slurm
    // numbers them all.
    return tav_tools::exit_status("tavctl", run_slurm_command(out, *options, platform), out);
  }
  auto visible = tav_runtime::visible_cards_from_environment(platform, options->host_root);
  if (!visible) {
    fmt::print(stderr, "error: {}\n", visible.error());
    return USAGE_STATUS;
  }
  auto cards = select_cards(platform, *visible, options->selections);
  if (!cards) {
    fmt::print(stderr, "error: {}\n", cards.error());
    return USAGE_STATUS;
  }
  int status = FAILED_STATUS;
  try {
    const bool checks =
        options->command == Command::Health || options->command == Command::Validate;
    status = checks ? check(out, *options, *cards) : list(out, *options, std::move(*cards));
  } catch (const std::exception& e) {
    // Only exhausted memory gets here; unwinding has released the card.
    std::fflush(stdout);
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return tav_tools::exit_status("tavctl", status, out);
}
