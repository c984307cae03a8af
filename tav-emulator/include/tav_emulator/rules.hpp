// The card's binding rules as the emulated card holds them: the rules
// library's checker, which also judges recordings offline, under the
// emulator's names.
#pragma once

#include "tav_rules/checked_card.hpp"
#include "tav_rules/rules.hpp"

namespace tav_emulator {

using tav_rules::ALL_RULES;
using tav_rules::CheckedCard;
using tav_rules::Rule;
using tav_rules::RULE_COUNT;
using tav_rules::rule_name;
using tav_rules::RuleChecker;

}  // namespace tav_emulator
