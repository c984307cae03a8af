// The checker's common part: the fault a broken rule causes, refusals and
// accesses the register window cannot take, where the load protocol
// stands, and its report section.
#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "tav_rules/registers.hpp"
#include "tav_rules/rules.hpp"

namespace tav_rules {

// Once a rule breaks or the card faults, every later judgment is skipped.
bool RuleChecker::checking(const CheckedCard& card) const {
  return enabled_ && !broken_ && !card.faulted();
}

// Records the broken rule and faults the card with the rule's name in front of the detail. It
// returns false so callers can return it directly.
bool RuleChecker::fail(CheckedCard& card, Rule rule, std::string detail) {
  broken_ = rule;
  card.fault(fmt::format("rule {}: {}", rule_name(rule), detail));
  return false;
}

int RuleChecker::refuse(CheckedCard& card, Rule rule, std::string detail) {
  (void)fail(card, rule, std::move(detail));
  return EINVAL;
}

// Unlike refuse, this checks first: with checking off it returns the error without counting or
// faulting.
int RuleChecker::refused(CheckedCard& card, Rule rule, int error, std::string detail) {
  if (!checking(card)) return error;
  count(rule);
  (void)fail(card, rule, std::move(detail));
  return error;
}

// Returns the window offset of a valid access. For example, with base 0x1000, an access at 0x102C
// gives 0x2C, while offset 0x2E is misaligned.
std::optional<std::uint32_t> RuleChecker::register_access(CheckedCard& card, const char* access,
                                                          bool mapped, std::uint64_t at,
                                                          std::uint64_t base) {
  // The access every host makes, first and without building a message.
  if (mapped && at >= base && at - base < WINDOW_SIZE && (at - base) % 4 == 0) {
    return static_cast<std::uint32_t>(at - base);
  }
  std::string detail;
  if (!mapped) {
    detail = fmt::format("register {} at 0x{:x} with no window mapped", access, at);
  } else if (at < base || at - base >= WINDOW_SIZE) {
    detail = fmt::format("register {} at 0x{:x} outside the window", access, at);
  } else {
    detail = fmt::format("misaligned register {} at offset 0x{:x}", access, at - base);
  }
  // A bad access always faults the card, even when no rule is being judged.
  if (!checking(card)) {
    card.fault(std::move(detail));
    return std::nullopt;
  }
  count(Rule::RegisterAddress);
  (void)fail(card, Rule::RegisterAddress, std::move(detail));
  return std::nullopt;
}

bool RuleChecker::loading(const CheckedCard& card) const {
  const CheckedCard::LoadPhase phase = card.load_phase();
  return phase == CheckedCard::LoadPhase::Receiving || phase == CheckedCard::LoadPhase::Executing;
}

// A session exists outside a load, once the load is done or the card knows the host's layout.
bool RuleChecker::session(const CheckedCard& card) const {
  if (loading(card)) return false;
  return card.load_phase() == CheckedCard::LoadPhase::Done || card.knows_host_layout();
}

void RuleChecker::add_to_report(nlohmann::ordered_json& report) const {
  nlohmann::ordered_json section;
  section["checking"] = enabled_;
  nlohmann::ordered_json checked = nlohmann::ordered_json::object();
  // Per-rule counts appear only when checking is enabled, and "broken" is null if no rule broke.
  if (enabled_) {
    for (const Rule rule : ALL_RULES) checked[std::string(rule_name(rule))] = seen(rule);
  }
  section["checked"] = std::move(checked);
  section["broken"] =
      broken_ ? nlohmann::ordered_json(std::string(rule_name(*broken_))) : nlohmann::ordered_json();
  report["rules"] = std::move(section);
}

}  // namespace tav_rules
