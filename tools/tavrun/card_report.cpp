// The lines and the JSON document of a run on several cards.
#include "card_report.hpp"

#include <fmt/format.h>

#include "tav_driver/driver_error.hpp"

namespace tavrun {

using nlohmann::ordered_json;

// A value outside the enum falls through the switch and reads as failed.
std::string_view status_name(CardStatus status) {
  switch (status) {
    case CardStatus::NotRun:
      return "not run";
    case CardStatus::Passed:
      return "passed";
    case CardStatus::Failed:
      return "failed";
    case CardStatus::Busy:
      return "busy";
    case CardStatus::Stopped:
      return "stopped";
  }
  return "failed";
}

// No error means passed; a busy error counts as busy before a driver stop is checked, and any
// other error is failed.
CardStatus card_status(const ToolError* error) {
  if (error == nullptr) return CardStatus::Passed;
  if (error->busy()) return CardStatus::Busy;
  const tav_driver::DriverError* driver = error->driver_error();
  if (driver != nullptr && tav_driver::is_stopped(*driver)) return CardStatus::Stopped;
  return CardStatus::Failed;
}

std::string card_result_line(const CardOutcome& outcome) {
  const std::string label = card_label(outcome.selected);
  // A stop names its cause once, for the whole run.
  if (!outcome.error || outcome.status == CardStatus::Stopped) {
    return fmt::format("{}: {}\n", label, status_name(outcome.status));
  }
  return fmt::format("{}: {}: {}\n", label, status_name(outcome.status),
                     printable(outcome.error->display()));
}

std::string waiting_line(const tav_driver::DriverError& busy) {
  // Any driver error other than Busy gets the general waiting line with its text.
  if (busy.kind() != tav_driver::DriverError::Kind::Busy) {
    return fmt::format("tavrun: waiting for the card: {}\n", printable(busy.display()));
  }
  const auto& holder = busy.holder();
  // The holder is named as far as it is known: none gives "another process", a pid without a
  // command gives "process 1234", otherwise "process 1234 (cmd)" with the command escaped.
  const std::string who = !holder                   ? std::string("another process")
                          : holder->command.empty() ? fmt::format("process {}", holder->pid)
                                                    : fmt::format("process {} ({})", holder->pid,
                                                                  printable(holder->command));
  return fmt::format("tavrun: waiting for card {} ({}), in use by {}\n", busy.identity(),
                     busy.node(), who);
}

// ordered_json keeps keys in insertion order, so each card's fields appear in the order written
// here; an absent card index or package becomes null.
ordered_json cards_document(const std::optional<ordered_json>& package, std::uint32_t final_mark,
                            std::span<const CardOutcome> outcomes, const ToolError* error) {
  ordered_json cards = ordered_json::array();
  for (const CardOutcome& o : outcomes) {
    cards.push_back({{"index", o.selected.index ? ordered_json(*o.selected.index) : nullptr},
                     {"identity", o.selected.card.identity},
                     {"node", o.selected.card.node},
                     {"emulated", o.selected.card.emulated},
                     {"status", status_name(o.status)},
                     {"load_time_ms", load_time_json(o.report.load_time)},
                     {"invocations", invocations_json(o.report.invocations)},
                     {"error", error_json(o.error ? &*o.error : nullptr)}});
  }
  ordered_json document;
  document["package"] = package ? *package : ordered_json(nullptr);
  document["final_mark"] = final_mark;
  document["cards"] = std::move(cards);
  document["error"] = error_json(error);
  return document;
}

}  // namespace tavrun
