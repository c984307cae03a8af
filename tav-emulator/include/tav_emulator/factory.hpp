// Builds the complete emulated card: the card and every peripheral model.
#pragma once

#include <memory>

#include "tav_emulator/card.hpp"
#include "tav_emulator/settings.hpp"

namespace tav_emulator {

// `place` puts the card into an emulated host (emulated_host.hpp).
std::unique_ptr<Card> make_card(const Settings& settings = {}, HostPlace place = {});

}  // namespace tav_emulator
