// The card registers the emulated card gives a behaviour to, as the rules
// name them; every other offset of the window is a plain register.
#pragma once

#include "tav_rules/registers.hpp"

namespace tav_emulator {

using tav_rules::ATTACH_PREPARE;
using tav_rules::CCSR;
using tav_rules::EXCHANGE_CONTROLS;
using tav_rules::exchange_control_instance;
using tav_rules::exchange_control_offset;
using tav_rules::exchange_control_value;
using tav_rules::EXCHANGE_PARKED;
using tav_rules::HSP_SYNC_A;
using tav_rules::HSP_SYNC_B;
using tav_rules::LAST_REGISTER;
using tav_rules::WINDOW_SIZE;

}  // namespace tav_emulator
