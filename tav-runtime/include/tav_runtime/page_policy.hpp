// The page policy a tool runs with, read from its environment once.
#pragma once

#include "tav_driver/host_buffer.hpp"

namespace tav_runtime {

// The environment variable that, set to exactly "0", keeps every host
// buffer on ordinary pages (for a kernel driver that cannot pin huge pages).
inline constexpr const char* HUGE_PAGES_VARIABLE = "TAV_HUGE_PAGES";

// Ordinary when HUGE_PAGES_VARIABLE is exactly "0", HugeWhereOffered
// otherwise (unset included). Reads the environment: call it once, at
// start-up, before any thread could change the environment.
tav_driver::PagePolicy page_policy_from_environment();

}  // namespace tav_runtime
