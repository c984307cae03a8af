// The kernel driver's request numbers under the short names the emulator's
// code and tests use, and their names table. The numbers and names have one
// definition, the driver's: a wrong number there is caught by the driver's
// own checks of the encoding, not mirrored here.
#pragma once

#include "tav_driver/requests.hpp"

namespace tav_emulator {

inline constexpr unsigned long REQ_ATTACH = tav_driver::REQUEST_ATTACH;
inline constexpr unsigned long REQ_ATTACH_BUFFER = tav_driver::REQUEST_ATTACH_BUFFER;
inline constexpr unsigned long REQ_DETACH_BUFFER = tav_driver::REQUEST_DETACH_BUFFER;
inline constexpr unsigned long REQ_SET_ID = tav_driver::REQUEST_SET_ID;
inline constexpr unsigned long REQ_DETACH_ALL_BUFFERS = tav_driver::REQUEST_DETACH_ALL_BUFFERS;
inline constexpr unsigned long REQ_ICU_MAILBOX = tav_driver::REQUEST_ICU_MAILBOX;
inline constexpr unsigned long REQ_STOP_MONITORING = tav_driver::REQUEST_STOP_MONITORING;
inline constexpr unsigned long REQ_START_MONITORING = tav_driver::REQUEST_START_MONITORING;
inline constexpr unsigned long REQ_ACCUMULATE_ERRORS = tav_driver::REQUEST_ACCUMULATE_ERRORS;
inline constexpr unsigned long REQ_NOTIFY_RESET = tav_driver::REQUEST_NOTIFY_RESET;
inline constexpr unsigned long REQ_SET_SECONDARY_ID = tav_driver::REQUEST_SET_SECONDARY_ID;

using tav_driver::request_name;
using tav_driver::request_number;
using tav_driver::REQUEST_NAMES;
using tav_driver::RequestName;

}  // namespace tav_emulator
