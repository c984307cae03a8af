// The run of host calls on a loaded application, in two steps: what is
// read before any card is opened, then the run on one card.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "progress_line.hpp"
#include "report.hpp"
#include "tav_driver/cards.hpp"
#include "tav_driver/driver_error.hpp"
#include "tav_driver/platform.hpp"
#include "tav_package/application.hpp"
#include "tool_error.hpp"

namespace tavrun {

using Bytes = std::vector<std::uint8_t>;

// One --call, resolved against the package, with its input in hand.
struct PlannedCall {
  std::string name;
  std::string_view mode;
  Bytes input;
};

// Everything a run reads before a card is opened: read once, then shared
// read-only by the run on every card.
struct PreparedRun {
  tav_package::Application app;
  std::vector<PlannedCall> plan;
  Bytes configuration;
  Bytes bootloader;
};

// One card's run: the card, where its outputs go and how it is opened.
struct CardRun {
  tav_driver::CardEntry card;
  // The directory its outputs are kept in (prepared), or nullopt.
  std::optional<std::string> output_dir;
  // The port to the card (its own recorder); nullptr: the process platform.
  tav_driver::Platform* platform = nullptr;
  // Hears once that the open waits for a card another process holds.
  std::function<void(const tav_driver::DriverError&)> on_wait;
};

// Opens and reads the package at `path` (validated).
[[nodiscard]] std::expected<tav_package::Application, ToolError> read_package(
    const std::string& path);

// Reads the package and every input, and prepares each of `output_dirs`,
// in that order, before any card is opened. `package` gets the package's
// summary as soon as it is read.
[[nodiscard]] std::expected<PreparedRun, ToolError> prepare_run(
    const Options& options, std::span<const std::string> output_dirs,
    std::optional<nlohmann::ordered_json>& package);

// Opens the card, loads the application, starts the session and invokes
// the planned calls. Fills `report` as it goes and hands each invocation,
// once its output is kept, to `on_invocation` (the report keeps no
// invocations: that is for the caller to decide). The first failure ends
// the run; everything acquired is released, last first.
[[nodiscard]] std::expected<void, ToolError> run_on_card(
    const Options& options, const PreparedRun& prepared, const CardRun& card, RunReport& report,
    ProgressLine& progress, const std::function<void(const InvocationRecord&)>& on_invocation);

}  // namespace tavrun
