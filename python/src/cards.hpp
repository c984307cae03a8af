// The cards the module sees (tav.devices()) and the one card a
// Runtime.open(device=...) names, both through the visible cards the
// environment gives (TAV_HOST_ROOT, TAV_VISIBLE_DEVICES), as the tools see them.
#pragma once

#include <pybind11/pybind11.h>

#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"

namespace tav_python {

// tav.Device, tav.Holder and tav.devices().
void register_cards(pybind11::module_& module);

// The card `device` names among `platform`'s visible cards: None (the
// default card), an int index, a str identity or index, a str node path
// starting with '/', or a bytes or os.PathLike node path. Raises TypeError
// for anything else, ValueError for a selection that names no card (or
// several) and for a TAV_VISIBLE_DEVICES entry at fault. With the GIL held.
tav_driver::CardEntry select_card(tav_driver::Platform& platform, pybind11::handle device);

}  // namespace tav_python
