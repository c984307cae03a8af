// Selecting the emulated card for a whole process from TAV_EMULATOR. Tools
// call select_from_environment once, right after setting up logging.
#pragma once

namespace tav_emulator {

// TAV_EMULATOR unset or empty: does nothing and returns false. Otherwise
// parses the value as settings, builds the card, installs it as the process
// platform, emits a WARN event (target "tav_emulator") and returns true.
// Malformed settings: an ERROR event naming the problem, nothing installed,
// false. A second selection replaces the first card.
bool select_from_environment();

// The card installed by select_from_environment, or nullptr.
class Card;
Card* selected_card();

// Restores the Linux platform and destroys the selected card (which writes
// its report). Also done at process exit.
void release_selection();

}  // namespace tav_emulator
