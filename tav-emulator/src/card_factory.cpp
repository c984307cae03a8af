// Assembles the complete emulated card. Each peripheral model adds itself
// here with one line.
#include "tav_emulator/factory.hpp"

namespace tav_emulator {

std::unique_ptr<Card> make_card(const Settings& settings) {
  auto card = std::make_unique<Card>(settings);
  return card;
}

}  // namespace tav_emulator
