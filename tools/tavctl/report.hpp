// How tavctl shows cards: a table whose rows are printed as each card is
// done, or one JSON document ({"cards": [...]}, described in README.md).
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "checks.hpp"
#include "selection.hpp"

namespace tavctl {

// A card and, for health and validate, what its check found.
struct CardReport {
  SelectedCard selected;
  std::optional<CardOutcome> outcome;
};

// The card's JSON object: index, identity, node, emulated, holder, and with
// an outcome status, reason and seconds.
nlohmann::ordered_json card_json(const CardReport& report);
// {"cards": [...]}, as printed (indented, a newline at the end).
std::string cards_document(std::span<const CardReport> reports);

// Columns sized for `cards` before any is checked, so rows can be printed
// as they come.
class Table {
 public:
  Table(std::span<const SelectedCard> cards, bool checked);
  std::string header() const;
  std::string row(const CardReport& report) const;

 private:
  bool checked_;
  std::size_t identity_width_ = 0;
  std::size_t node_width_ = 0;
};

}  // namespace tavctl
