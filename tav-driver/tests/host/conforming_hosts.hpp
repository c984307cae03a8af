// Hosts that do what the card allows and the tool's scenario never does,
// each as a list of steps.
#pragma once

#include <vector>

#include "host_scenario.hpp"

namespace tav_driver::testing {

struct ConformingHost {
  const char* how;
  std::vector<Step> steps;
};

std::vector<ConformingHost> conforming_hosts();

}  // namespace tav_driver::testing
