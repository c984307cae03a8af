// Selecting the emulated card for a whole process from TAV_EMULATOR. Tools
// call select_from_environment once, right after setting up logging.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace tav_emulator {

// TAV_EMULATOR unset or empty (or "replay=...", which a recording plays):
// does nothing and returns false. Otherwise parses the value as settings,
// builds the card, installs it as the process platform, emits a WARN event
// (target "tav_emulator") and returns true. Malformed settings install
// nothing and are an error naming the value and the problem, for the caller
// to report as a usage error: a mistyped setting must neither run a
// different scenario nor reach the real card. A second selection replaces
// the first card.
[[nodiscard]] std::expected<bool, std::string> select_from_environment();

// TAV_EMULATOR without `cards=` installs one card (Card), as it always has;
// with `cards=N` an EmulatedHost of N cards, even for N = 1.
class Card;
class EmulatedHost;

// The card installed by select_from_environment (card 0 of a host), or
// nullptr.
Card* selected_card();
// Card `index` of the selection (of a host or the card alone), or nullptr
// when there is no such card.
Card* selected_card(std::size_t index);
// The host installed by select_from_environment, or nullptr (none, or one
// card without `cards=`).
EmulatedHost* selected_host();

// Restores the Linux platform and destroys the selected card (which writes
// its report). Also done at process exit.
void release_selection();

}  // namespace tav_emulator
