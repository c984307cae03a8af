// The table rows and the JSON objects of tavctl's report.
#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavctl {
namespace {

// This is the text shown in place of a missing index, holder or reason.
constexpr std::string_view NONE = "-";

std::string holder_text(const std::optional<tav_driver::CardHolder>& holder) {
  if (!holder) return std::string(NONE);
  // The pid is shown alone when no command name is known: "4242" rather than "4242 (name)".
  if (holder->command.empty()) return fmt::format("{}", holder->pid);
  return fmt::format("{} ({})", holder->pid, holder->command);
}

std::string index_text(const std::optional<std::size_t>& index) {
  return index ? fmt::format("{}", *index) : std::string(NONE);
}

// Who holds the card: as its open found it when it was busy, otherwise as
// the listing found it.
const std::optional<tav_driver::CardHolder>& holder_of(const CardReport& report) {
  // The result is a reference into `report`, so it must not outlive the report.
  if (report.outcome && report.outcome->holder) return report.outcome->holder;
  return report.selected.card.holder;
}

// This converts to floating-point seconds: 1500000000 ns gives 1.5.
double seconds(std::chrono::nanoseconds took) {
  return std::chrono::duration<double>(took).count();
}

}  // namespace

// ordered_json keeps the keys in the order they are inserted here. A missing index or holder is
// written as JSON null rather than left out. status, reason and seconds appear only when there is
// an outcome, which list and who never have.
nlohmann::ordered_json card_json(const CardReport& report) {
  const tav_driver::CardEntry& card = report.selected.card;
  nlohmann::ordered_json object;
  object["index"] = report.selected.index ? nlohmann::ordered_json(*report.selected.index)
                                          : nlohmann::ordered_json(nullptr);
  object["identity"] = card.identity;
  object["node"] = card.node;
  object["emulated"] = card.emulated;
  const auto& holder = holder_of(report);
  object["holder"] =
      holder ? nlohmann::ordered_json{{"pid", holder->pid}, {"command", holder->command}}
             : nlohmann::ordered_json(nullptr);
  if (report.outcome) {
    object["status"] = status_name(report.outcome->status);
    object["reason"] = report.outcome->reason ? nlohmann::ordered_json(*report.outcome->reason)
                                              : nlohmann::ordered_json(nullptr);
    object["seconds"] = seconds(report.outcome->took);
  }
  return object;
}

std::string cards_document(std::span<const CardReport> reports) {
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (const CardReport& report : reports) cards.push_back(card_json(report));
  const nlohmann::ordered_json document{{"cards", std::move(cards)}};
  // Node paths and reasons may hold bytes that are not UTF-8: shown with
  // replacement characters rather than refused.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Each width starts at its header word's length, so the header always fits. An identity of 12
// characters widens the IDENTITY column from 8 to 12.
Table::Table(std::span<const SelectedCard> cards, bool checked)
    : checked_(checked),
      identity_width_(std::string_view("IDENTITY").size()),
      node_width_(std::string_view("NODE").size()) {
  for (const SelectedCard& selected : cards) {
    identity_width_ = std::max(identity_width_, selected.card.identity.size());
    node_width_ = std::max(node_width_, selected.card.node.size());
  }
}

std::string Table::header() const {
  std::string line = fmt::format("{:<5}  {:<{}}  {:<{}}  {:<8}  ", "INDEX", "IDENTITY",
                                 identity_width_, "NODE", node_width_, "EMULATED");
  // `checked_` picks the columns, and row picks its cells by the same flag.
  line += checked_ ? "STATUS  SECONDS  REASON" : "HOLDER";
  return line + "\n";
}

std::string Table::row(const CardReport& report) const {
  const tav_driver::CardEntry& card = report.selected.card;
  std::string line = fmt::format("{:<5}  {:<{}}  {:<{}}  {:<8}  ",
                                 index_text(report.selected.index), card.identity, identity_width_,
                                 card.node, node_width_, card.emulated ? "yes" : "no");
  // A row with no outcome shows the holder, even in a checked table.
  if (checked_ && report.outcome) {
    const CardOutcome& outcome = *report.outcome;
    // The status is padded to 6 characters. Seconds are right-aligned to 7 with three decimals, so
    // 1.5 becomes "  1.500".
    line += fmt::format("{:<6}  {:>7.3f}  {}", status_name(outcome.status), seconds(outcome.took),
                        outcome.reason.value_or(std::string(NONE)));
  } else {
    line += holder_text(holder_of(report));
  }
  return line + "\n";
}

}  // namespace tavctl
