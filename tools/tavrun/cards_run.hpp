// A run on several cards at once: the inputs read once and shared, then one
// thread per card, each with its own runtime (and its own recorder).
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "card_selection.hpp"
#include "options.hpp"
#include "tav_record/recorder.hpp"
#include "tav_tools/standard_output.hpp"
#include "tool_error.hpp"

namespace tavrun {

// Runs on every card of `cards` (at least two, each with an index), card i
// through recorders[i] when there are recorders. Prints each invocation
// line as "card INDEX: " and the line, a result line per card, and on
// standard error one line naming every card that failed. Returns the exit
// status: 0 when every card passed, BUSY_STATUS when every card that failed
// was held by another process, 1 otherwise; a failure before any card is
// opened is handed to `fail`, as for one card.
int run_on_cards(tav_tools::CheckedOutput& out, const Options& options,
                 std::span<const SelectedCard> cards,
                 std::span<const std::unique_ptr<tav_record::Recorder>> recorders,
                 const std::function<int(const ToolError&)>& fail);

}  // namespace tavrun
