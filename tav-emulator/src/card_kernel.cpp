// The kernel driver's requests: records decoded from the caller's memory
// and judged by the rule checker (with the handle's order), buffer slots
// and the ICU mailbox.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "tav_driver/little_endian.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/requests.hpp"
#include "tav_rules/kernel_request.hpp"

namespace tav_emulator {
namespace {

// The bytes of the record `request` carries, copied from the caller as the
// kernel driver reads them (the mailbox's message after its record, when
// neither of its addresses is null); the caller vouches for the addresses
// as the real kernel's copy-from-user would check them.
std::vector<std::uint8_t> copy_from_caller(unsigned long request, std::uint64_t argument) {
  const std::size_t size = tav_rules::request_record_size(request);
  if (argument == 0 || size == 0) return {};
  const auto* record = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(argument));
  std::vector<std::uint8_t> bytes(record, record + size);
  if (request == REQ_ICU_MAILBOX) {
    const std::uint64_t sent =
        tav_driver::le::u64(bytes, offsetof(tav_driver::MailboxArgument, sent));
    const std::uint64_t received =
        tav_driver::le::u64(bytes, offsetof(tav_driver::MailboxArgument, received));
    if (sent != 0 && received != 0) {
      const auto* message =
          reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(sent));
      bytes.insert(bytes.end(), message, message + tav_rules::MAILBOX_MESSAGE_SIZE);
    }
  }
  return bytes;
}

template <std::size_t N>
void copy_to_caller(std::uint64_t address, const std::array<std::byte, N>& bytes) {
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), bytes.data(), N);
}

}  // namespace

int Card::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  const std::lock_guard calls(calls_);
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
  RequestRecord record;
  const int refused = tav_rules::judge_request(
      rules_, *this, tav_rules::KernelRequest{.fd = fd, .number = request, .argument = argument},
      [&] { return injected_refusal(request); },
      [&] {
        return tav_rules::decode_request_record(request, copy_from_caller(request, argument));
      },
      record);
  entry.record = record;
  if (refused != 0) return refused;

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
  if (settings_.mailbox_response) injected_.emplace_back("mailbox response replaced");
  std::array<std::byte, 20> response{};
  for (std::size_t i = 0; i < 5; ++i) tav_driver::le::put_u32(response, 4 * i, record.response[i]);
  copy_to_caller(record.received, response);
  entry.record = record;
  return 0;
}

}  // namespace tav_emulator
