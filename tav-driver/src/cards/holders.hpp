// Naming the holders of many nodes from one reading of /proc/locks.
#pragma once

#include <vector>

#include "tav_driver/cards.hpp"

namespace tav_driver {

// Sets each card's holder from the host's lock table.
void fill_holders(std::vector<CardEntry>& cards);

}  // namespace tav_driver
