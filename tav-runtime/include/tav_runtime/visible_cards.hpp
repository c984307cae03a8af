// The cards a tool or the module may use, read from the environment once:
// TAV_HOST_ROOT roots discovery, TAV_VISIBLE_DEVICES narrows and renumbers.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"

namespace tav_runtime {

// The host root discovery reads below: `host_root` when given (a tool's
// --host-root), else TAV_HOST_ROOT when set and not empty, else "/".
std::string host_root_from_environment(const std::optional<std::string>& host_root = {});

// The visible cards of `platform` (the process platform: the emulated cards
// when the emulator is selected, the host's nodes otherwise), narrowed by
// TAV_VISIBLE_DEVICES. An error names the variable's entry at fault, or the
// directory that could not be read; tools report it as a usage error.
[[nodiscard]] std::expected<tav_driver::VisibleCards, std::string> visible_cards_from_environment(
    tav_driver::Platform& platform = tav_driver::process_platform(),
    const std::optional<std::string>& host_root = {});

}  // namespace tav_runtime
