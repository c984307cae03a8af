// The kernel driver's requests: records decoded from the caller's memory
// and judged by the rule checker (with the handle's order), buffer slots
// and the ICU mailbox.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "little_endian.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/requests.hpp"

namespace tav_emulator {
namespace {

// Copies `N` bytes of the caller's record; the caller vouches for the
// address as the real kernel's copy-from-user would check it.
template <std::size_t N>
std::array<std::byte, N> copy_from_caller(std::uint64_t address) {
  std::array<std::byte, N> bytes{};
  std::memcpy(bytes.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), N);
  return bytes;
}

template <std::size_t N>
void copy_to_caller(std::uint64_t address, const std::array<std::byte, N>& bytes) {
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), bytes.data(), N);
}

}  // namespace

int Card::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  auto entry = TraceEntry::make(TraceEntry::Kind::Request, fd, argument);
  entry.request = request;
  entry.error = request_error(fd, request, argument, entry);
  trace_.record(entry);
  if (entry.error != 0) {
    errno = entry.error;
    return -1;
  }
  for (auto& peripheral : peripherals_) peripheral->on_request(*this, request);
  return 0;
}

int Card::request_error(int fd, unsigned long request, std::uintptr_t argument, TraceEntry& entry) {
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return EBADF;
  // The rules judge what the host sent, whether or not a refusal follows.
  if (const int broken = rules_.request(*this, request, argument); broken != 0) return broken;
  if (!request_name(request)) return ENOTTY;
  if (const int refused = injected_refusal(request); refused != 0) return refused;
  if (const int refused = rules_.handle_order(*this, fd, request); refused != 0) return refused;

  // The record as the kernel driver copies it from the caller.
  RequestRecord record;
  if (argument != 0) {
    if (request == REQ_ATTACH_BUFFER) {
      const auto bytes = copy_from_caller<16>(argument);
      record = AttachBufferRecord{le::u32(bytes, 0), le::u32(bytes, 4), le::u64(bytes, 8)};
    } else if (request == REQ_ICU_MAILBOX) {
      const auto bytes = copy_from_caller<16>(argument);
      MailboxRecord mailbox{.sent = le::u64(bytes, 0), .received = le::u64(bytes, 8)};
      if (mailbox.sent != 0 && mailbox.received != 0) {
        const auto sent = copy_from_caller<20>(mailbox.sent);
        for (std::size_t i = 0; i < 5; ++i) mailbox.request[i] = le::u32(sent, 4 * i);
      }
      record = mailbox;
    } else if (request == REQ_SET_SECONDARY_ID) {
      record = ValueRecord{le::u32(copy_from_caller<4>(argument), 0)};
    }
  }
  entry.record = record;
  if (const int refused = rules_.request_record(*this, request, record); refused != 0) {
    return refused;
  }

  switch (request) {
    case REQ_ATTACH_BUFFER: {
      const auto& attach = std::get<AttachBufferRecord>(record);
      // A slot attached again takes the new buffer; the trace shows both.
      attachments_[attach.index] = Attachment{attach.index, attach.size, attach.address, fd};
      return 0;
    }
    case REQ_DETACH_BUFFER: {
      if (argument > 0xFFFFFFFFu) return EINVAL;
      const auto slot = attachments_.find(static_cast<std::uint32_t>(argument));
      if (slot == attachments_.end() || slot->second.fd != fd) return EINVAL;
      attachments_.erase(slot);
      return 0;
    }
    case REQ_DETACH_ALL_BUFFERS:
      for (auto slot = attachments_.begin(); slot != attachments_.end();) {
        slot = slot->second.fd == fd ? attachments_.erase(slot) : std::next(slot);
      }
      return 0;
    case REQ_ICU_MAILBOX:
      return answer_mailbox(std::get<MailboxRecord>(record), entry);
    default:  // attach, set-id, monitoring, error accumulation, reset notification
      return 0;
  }
}

int Card::answer_mailbox(MailboxRecord record, TraceEntry& entry) {
  // The ICU acknowledges a message with the message's own class (the upper
  // half of word 0) and status 0 in the lower half.
  record.response[0] = settings_.mailbox_response.value_or(record.request[0] & 0xFFFF0000u);
  if (settings_.mailbox_response) injected_.push_back("mailbox response replaced");
  std::array<std::byte, 20> response{};
  for (std::size_t i = 0; i < 5; ++i) le::put_u32(response, 4 * i, record.response[i]);
  copy_to_caller(record.received, response);
  entry.record = record;
  return 0;
}

}  // namespace tav_emulator
