// Selecting the emulated card for a whole process from TAV_EMULATOR. Tools
// call select_from_environment once, right after setting up logging.
#pragma once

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

// The card installed by select_from_environment, or nullptr.
class Card;
Card* selected_card();

// Restores the Linux platform and destroys the selected card (which writes
// its report). Also done at process exit.
void release_selection();

}  // namespace tav_emulator
