// The process's platform, chosen from the environment by the same calls the
// tools make: the emulated card (TAV_EMULATOR), a recording playing the card
// (TAV_EMULATOR=replay=PATH) and the recorder around either (TAV_RECORD).
// Made once at import and kept until the interpreter exits.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "tav_driver/platform.hpp"

namespace tav_python {

// At import, after the log sink: selects the platform as the tools do, and
// registers the exit hook that closes `close_runtimes()` first and then
// finishes the recording and releases the card (writing its report).
void select_process_platform(pybind11::module_& module, void (*close_runtimes)());

// The platform of a runtime opened without `emulator=`. Raises ValueError
// when the environment names a platform that could not be installed (never
// the real card in its place), RuntimeError in a child of fork when the
// parent's selection is the card or a recording (they belong to the parent).
tav_driver::Platform& selected_platform();

// TAV_EMULATOR when it installed a card or a recording; nullopt otherwise.
std::optional<std::string> selected_settings();

}  // namespace tav_python
