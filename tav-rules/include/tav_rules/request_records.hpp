// The records kernel requests carry, decoded as the kernel driver reads
// them from the caller: from the emulated card's caller or from the bytes a
// recording kept of what the host sent. One decoding for both, so the live
// card and the offline check judge the same record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace tav_rules {

struct AttachBufferRecord {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t address = 0;

  friend bool operator==(const AttachBufferRecord&, const AttachBufferRecord&) = default;
};

struct MailboxRecord {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::array<std::uint32_t, 5> request{};
  std::array<std::uint32_t, 5> response{};  // as written back (zeros if refused)

  friend bool operator==(const MailboxRecord&, const MailboxRecord&) = default;
};

// A u32 read through the argument pointer (the secondary ID).
struct ValueRecord {
  std::uint32_t value = 0;

  friend bool operator==(const ValueRecord&, const ValueRecord&) = default;
};

using RequestRecord = std::variant<std::monostate, AttachBufferRecord, MailboxRecord, ValueRecord>;

// The bytes of the record a request points at (0 for requests that carry an
// integer); the mailbox's message follows its record in the bytes decoded.
std::size_t request_record_size(std::uint64_t number);
// Where the mailbox's request message starts in the bytes decoded, and its size.
inline constexpr std::size_t MAILBOX_MESSAGE_AT = 16;
inline constexpr std::size_t MAILBOX_MESSAGE_SIZE = 20;

// The record as the kernel driver reads it from `sent`: the record's bytes
// and, for the mailbox when neither of its addresses is null, the message
// it points at. None when the request carries none or `sent` is short (the
// host gave a null address).
RequestRecord decode_request_record(std::uint64_t number, std::span<const std::uint8_t> sent);

}  // namespace tav_rules
