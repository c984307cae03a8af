// The checker's common part: the fault a broken rule causes, refusals and
// bad accesses that the models name through it, the models it asks where
// the protocols stand, and its report section.
#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "tav_emulator/card.hpp"
#include "tav_emulator/host_model.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_emulator {

// Checking stops at the first broken rule or any card fault, so every later check falls silent and
// the report names a single broken rule.
bool RuleChecker::checking(const Card& card) const {
  return enabled_ && !broken_ && !card.faulted();
}

// Returns false so callers can write "return fail(...)"; the card's fault text is the rule name
// followed by the detail.
bool RuleChecker::fail(Card& card, Rule rule, std::string detail) {
  broken_ = rule;
  card.fault(fmt::format("rule {}: {}", rule_name(rule), detail));
  return false;
}

// Unlike refused, this neither tests checking() nor counts the rule, and the errno it returns is
// EINVAL whatever the rule.
int RuleChecker::refuse(Card& card, Rule rule, std::string detail) {
  (void)fail(card, rule, std::move(detail));
  return EINVAL;
}

// Passes the caller's errno through unchanged; the rule is counted and broken only while checking
// is on.
int RuleChecker::refused(Card& card, Rule rule, int error, std::string detail) {
  if (!checking(card)) return error;
  count(rule);
  (void)fail(card, rule, std::move(detail));
  return error;
}

// With checking off, the bad access still faults the card, but without naming a rule.
void RuleChecker::bad_access(Card& card, std::string detail) {
  if (!checking(card)) {
    card.fault(std::move(detail));
    return;
  }
  count(Rule::RegisterAddress);
  (void)fail(card, Rule::RegisterAddress, std::move(detail));
}

LoaderModel* RuleChecker::loader(Card& card) {
  // Both peripherals are looked up together on the first call and the results, null included, are
  // cached for the card's later calls.
  if (!peripherals_searched_) {
    loader_ = card.find_peripheral<LoaderModel>();
    host_ = card.find_peripheral<HostExchangeModel>();
    peripherals_searched_ = true;
  }
  return loader_;
}

HostExchangeModel* RuleChecker::host(Card& card) {
  (void)loader(card);
  return host_;
}

bool RuleChecker::loading(Card& card) {
  const LoaderModel* l = loader(card);
  return l != nullptr && (l->phase() == LoaderModel::Phase::Receiving ||
                          l->phase() == LoaderModel::Phase::Executing);
}

// A session needs no load in progress, plus either a loader that reached Done or a host exchange
// model with a layout.
bool RuleChecker::session(Card& card) {
  if (loading(card)) return false;
  const LoaderModel* l = loader(card);
  const HostExchangeModel* h = host(card);
  return (l != nullptr && l->phase() == LoaderModel::Phase::Done) ||
         (h != nullptr && h->layout().has_value());
}

void RuleChecker::add_to_report(nlohmann::ordered_json& report) const {
  nlohmann::ordered_json section;
  section["checking"] = enabled_;
  nlohmann::ordered_json checked = nlohmann::ordered_json::object();
  // With checking disabled, "checked" stays an empty object; "broken" is null until a rule breaks.
  if (enabled_) {
    for (const Rule rule : ALL_RULES) checked[std::string(rule_name(rule))] = seen(rule);
  }
  section["checked"] = std::move(checked);
  section["broken"] =
      broken_ ? nlohmann::ordered_json(std::string(rule_name(*broken_))) : nlohmann::ordered_json();
  report["rules"] = std::move(section);
}

}  // namespace tav_emulator
