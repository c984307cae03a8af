// The kernel driver's request numbers as the emulated driver knows them, and
// their short names (used by the trace, the settings grammar and the report).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tav_emulator {

// The emulator keeps its own copy of the numbers: it models the kernel
// driver's side of the interface and must not lean on the host's constants.
inline constexpr unsigned long REQ_ATTACH = 0xC008ED0A;
inline constexpr unsigned long REQ_ATTACH_BUFFER = 0xC008ED0B;
inline constexpr unsigned long REQ_DETACH_BUFFER = 0xC008ED0C;
inline constexpr unsigned long REQ_SET_ID = 0xC008ED0E;
inline constexpr unsigned long REQ_DETACH_ALL_BUFFERS = 0x0000ED12;
inline constexpr unsigned long REQ_ICU_MAILBOX = 0xC008ED1F;
inline constexpr unsigned long REQ_STOP_MONITORING = 0x0000ED22;
inline constexpr unsigned long REQ_START_MONITORING = 0x0000ED23;
inline constexpr unsigned long REQ_ACCUMULATE_ERRORS = 0x0000ED24;
inline constexpr unsigned long REQ_NOTIFY_RESET = 0x4004ED2D;
inline constexpr unsigned long REQ_SET_SECONDARY_ID = 0x4008ED2F;

struct RequestName {
  unsigned long number;
  std::string_view name;
};

inline constexpr std::array<RequestName, 11> REQUEST_NAMES{{
    {REQ_ATTACH, "attach"},
    {REQ_ATTACH_BUFFER, "attach-buffer"},
    {REQ_DETACH_BUFFER, "detach-buffer"},
    {REQ_SET_ID, "set-id"},
    {REQ_DETACH_ALL_BUFFERS, "detach-all-buffers"},
    {REQ_ICU_MAILBOX, "icu-mailbox"},
    {REQ_STOP_MONITORING, "stop-monitoring"},
    {REQ_START_MONITORING, "start-monitoring"},
    {REQ_ACCUMULATE_ERRORS, "accumulate-errors"},
    {REQ_NOTIFY_RESET, "notify-reset"},
    {REQ_SET_SECONDARY_ID, "set-secondary-id"},
}};

// The short name of a known request, or nullopt.
std::optional<std::string_view> request_name(unsigned long number);
// The number of a short name, or nullopt.
std::optional<unsigned long> request_number(std::string_view name);

}  // namespace tav_emulator
