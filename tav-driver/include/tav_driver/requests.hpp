// The kernel driver's requests and their argument records. These are the
// kernel's binary interface: numbers and layouts are exact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tav_driver {

// The Linux request encoding: direction in bits 31-30, argument size in bits
// 29-16, type in bits 15-8, number in bits 7-0.
namespace ioc {
inline constexpr std::uint64_t NONE = 0;
inline constexpr std::uint64_t WRITE = 1;
inline constexpr std::uint64_t READ = 2;
inline constexpr std::uint64_t READ_WRITE = READ | WRITE;
inline constexpr std::uint64_t TYPE = 0xED;

constexpr std::uint64_t encode(std::uint64_t direction, std::uint64_t type, std::uint64_t number,
                               std::uint64_t size) {
  return (direction << 30) | (size << 16) | (type << 8) | number;
}
}  // namespace ioc

// The numbers as sent. The encoded direction and size are part of the
// number and need not match the argument actually passed.
inline constexpr std::uint64_t REQUEST_ATTACH = 0xC008ED0A;
inline constexpr std::uint64_t REQUEST_ATTACH_BUFFER = 0xC008ED0B;
inline constexpr std::uint64_t REQUEST_DETACH_BUFFER = 0xC008ED0C;
inline constexpr std::uint64_t REQUEST_SET_ID = 0xC008ED0E;
inline constexpr std::uint64_t REQUEST_DETACH_ALL_BUFFERS = 0x0000ED12;
inline constexpr std::uint64_t REQUEST_ICU_MAILBOX = 0xC008ED1F;
inline constexpr std::uint64_t REQUEST_STOP_MONITORING = 0x0000ED22;
inline constexpr std::uint64_t REQUEST_START_MONITORING = 0x0000ED23;
inline constexpr std::uint64_t REQUEST_ACCUMULATE_ERRORS = 0x0000ED24;
inline constexpr std::uint64_t REQUEST_NOTIFY_RESET = 0x4004ED2D;
inline constexpr std::uint64_t REQUEST_SET_SECONDARY_ID = 0x4008ED2F;

static_assert(REQUEST_ATTACH == ioc::encode(ioc::READ_WRITE, ioc::TYPE, 0x0A, 8));
static_assert(REQUEST_ATTACH_BUFFER == ioc::encode(ioc::READ_WRITE, ioc::TYPE, 0x0B, 8));
static_assert(REQUEST_DETACH_BUFFER == ioc::encode(ioc::READ_WRITE, ioc::TYPE, 0x0C, 8));
static_assert(REQUEST_SET_ID == ioc::encode(ioc::READ_WRITE, ioc::TYPE, 0x0E, 8));
static_assert(REQUEST_DETACH_ALL_BUFFERS == ioc::encode(ioc::NONE, ioc::TYPE, 0x12, 0));
static_assert(REQUEST_ICU_MAILBOX == ioc::encode(ioc::READ_WRITE, ioc::TYPE, 0x1F, 8));
static_assert(REQUEST_STOP_MONITORING == ioc::encode(ioc::NONE, ioc::TYPE, 0x22, 0));
static_assert(REQUEST_START_MONITORING == ioc::encode(ioc::NONE, ioc::TYPE, 0x23, 0));
static_assert(REQUEST_ACCUMULATE_ERRORS == ioc::encode(ioc::NONE, ioc::TYPE, 0x24, 0));
static_assert(REQUEST_NOTIFY_RESET == ioc::encode(ioc::WRITE, ioc::TYPE, 0x2D, 4));
static_assert(REQUEST_SET_SECONDARY_ID == ioc::encode(ioc::WRITE, ioc::TYPE, 0x2F, 8));

// The short names of the requests, as traces, settings, reports and
// recordings show them.
struct RequestName {
  std::uint64_t number;
  std::string_view name;
};

inline constexpr std::array<RequestName, 11> REQUEST_NAMES{{
    {REQUEST_ATTACH, "attach"},
    {REQUEST_ATTACH_BUFFER, "attach-buffer"},
    {REQUEST_DETACH_BUFFER, "detach-buffer"},
    {REQUEST_SET_ID, "set-id"},
    {REQUEST_DETACH_ALL_BUFFERS, "detach-all-buffers"},
    {REQUEST_ICU_MAILBOX, "icu-mailbox"},
    {REQUEST_STOP_MONITORING, "stop-monitoring"},
    {REQUEST_START_MONITORING, "start-monitoring"},
    {REQUEST_ACCUMULATE_ERRORS, "accumulate-errors"},
    {REQUEST_NOTIFY_RESET, "notify-reset"},
    {REQUEST_SET_SECONDARY_ID, "set-secondary-id"},
}};

// The short name of a known request, or nullopt.
constexpr std::optional<std::string_view> request_name(std::uint64_t number) {
  for (const RequestName& entry : REQUEST_NAMES) {
    if (entry.number == number) return entry.name;
  }
  return std::nullopt;
}

// The number of a short name, or nullopt.
constexpr std::optional<std::uint64_t> request_number(std::string_view name) {
  for (const RequestName& entry : REQUEST_NAMES) {
    if (entry.name == name) return entry.number;
  }
  return std::nullopt;
}

// Passed by address with REQUEST_ATTACH_BUFFER; the kernel only reads it.
struct AttachBufferData {
  std::uint32_t index = 0;    // the attachment slot chosen by the caller
  std::uint32_t size = 0;     // length of the host buffer in bytes, 1 or more
  std::uint64_t address = 0;  // virtual address of the buffer's first byte
};
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, index) == 0);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

// One ICU mailbox message, word 0 first.
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};
static_assert(sizeof(MailboxMessage) == 20);
static_assert(offsetof(MailboxMessage, words) == 0);

// Passed by address with REQUEST_ICU_MAILBOX: the kernel reads the message
// at `sent` and writes the response to `received` (addresses in this process).
struct MailboxArgument {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
static_assert(sizeof(MailboxArgument) == 16);
static_assert(offsetof(MailboxArgument, sent) == 0);
static_assert(offsetof(MailboxArgument, received) == 8);

// The ICU reset sent by Device::initialize; the response must echo the upper
// half of word 0.
inline constexpr MailboxMessage ICU_RESET_REQUEST{{0x4078020E, 0, 0, 0, 0}};

}  // namespace tav_driver
