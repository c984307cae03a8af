// What tavrun reports of a run on several cards: how each card ended, its
// line, and the whole run as one JSON document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "card_selection.hpp"
#include "report.hpp"
#include "tav_driver/driver_error.hpp"
#include "tool_error.hpp"

namespace tavrun {

// How one card's run ended.
enum class CardStatus : std::uint8_t {
  NotRun,   // the run failed before any card was opened
  Passed,   // every call succeeded
  Failed,   // any other failure
  Busy,     // another process holds the card
  Stopped,  // a stop request (a signal) ended it
};

std::string_view status_name(CardStatus status);
// How a card's run ended with `error` (nullptr: it passed).
CardStatus card_status(const ToolError* error);

struct CardOutcome {
  SelectedCard selected;
  RunReport report;  // device, load time and invocations
  std::optional<ToolError> error;
  CardStatus status = CardStatus::NotRun;
};

// "card 1 (emulated-01, /dev/tav1): failed: load of package ...\n".
std::string card_result_line(const CardOutcome& outcome);

// What an open that waits for a held card says, once: "tavrun: waiting for
// card 0000:3b:00.0 (/dev/tav1), in use by process 4242 (tavrun)\n".
std::string waiting_line(const tav_driver::DriverError& busy);

// The run's document: the package, the final mark, each card (index,
// identity, node, emulated, status, load time, invocations, error) and
// `error`, the failure before any card was opened (null: none).
nlohmann::ordered_json cards_document(const std::optional<nlohmann::ordered_json>& package,
                                      std::uint32_t final_mark,
                                      std::span<const CardOutcome> outcomes,
                                      const ToolError* error);

}  // namespace tavrun
