// The checker's common part: rule names, the fault a broken rule causes,
// the models it asks where the protocols stand, and its report section.
#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "tav_emulator/card.hpp"
#include "tav_emulator/host_model.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_emulator {
namespace {

constexpr std::array<std::string_view, RULE_COUNT> RULE_NAMES{
    "request-argument", "secondary-id",   "mailbox-message",    "bring-up-order",
    "replay-read-back", "ccsr-read-back", "mark-read-back",     "mark-unanswered",
    "guard-parked",     "guard-restored", "transport-attached", "transport-prepared",
    "image-frames",     "sentinel-wait",  "startup-prepared",   "startup-mark",
    "startup-order",    "page-prepared",  "acknowledgement",    "reattach",
};

}  // namespace

std::string_view rule_name(Rule rule) { return RULE_NAMES[static_cast<std::size_t>(rule)]; }

bool RuleChecker::checking(const Card& card) const {
  return enabled_ && !broken_ && !card.faulted();
}

bool RuleChecker::fail(Card& card, Rule rule, std::string detail) {
  broken_ = rule;
  card.fault(fmt::format("rule {}: {}", rule_name(rule), detail));
  return false;
}

int RuleChecker::refuse(Card& card, Rule rule, std::string detail) {
  (void)fail(card, rule, std::move(detail));
  return EINVAL;
}

LoaderModel* RuleChecker::loader(Card& card) {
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
  if (enabled_) {
    for (std::size_t i = 0; i < RULE_COUNT; ++i) checked[std::string(RULE_NAMES[i])] = seen_[i];
  }
  section["checked"] = std::move(checked);
  section["broken"] =
      broken_ ? nlohmann::ordered_json(std::string(rule_name(*broken_))) : nlohmann::ordered_json();
  report["rules"] = std::move(section);
}

}  // namespace tav_emulator
