// The two things tavrun does: run host calls on a loaded application, and
// list a package's host calls.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "options.hpp"
#include "progress_line.hpp"
#include "report.hpp"
#include "tav_package/application.hpp"
#include "tool_error.hpp"

namespace tavrun {

// Opens and reads the package at `path` (validated).
[[nodiscard]] std::expected<tav_package::Application, ToolError> read_package(
    const std::string& path);

// Reads the package and every input, opens the card, loads the application,
// starts the session and invokes the calls. Fills `report` as it goes and
// hands each invocation, once its output is kept, to `on_invocation` (the
// report keeps no invocations: that is for the caller to decide). The
// first failure ends the run; everything acquired is released, last first.
[[nodiscard]] std::expected<void, ToolError> run_calls(
    const Options& options, RunReport& report, ProgressLine& progress,
    const std::function<void(const InvocationRecord&)>& on_invocation);

}  // namespace tavrun
