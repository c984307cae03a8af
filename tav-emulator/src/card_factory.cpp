// Assembles the complete emulated card. Each peripheral model adds itself
// here with one line.
#include <utility>

#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_model.hpp"
#include "tav_emulator/loader_model.hpp"

namespace tav_emulator {

std::unique_ptr<Card> make_card(const Settings& settings, HostPlace place) {
  auto card = std::make_unique<Card>(settings, std::move(place));
  card->add_peripheral(std::make_unique<LoaderModel>());
  card->add_peripheral(std::make_unique<HostExchangeModel>());
  return card;
}

}  // namespace tav_emulator
