// The kernel driver's requests: order rules, records decoded from the
// caller's memory, buffer slots and the ICU mailbox.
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
  Descriptor& descriptor = it->second;

  // The handle must be attached, then given its ID, before anything else.
  if (request == REQ_ATTACH) {
    if (descriptor.attached) {
      return rules_.refused(*this, Rule::HandleOrder, EBUSY,
                            "attach on a handle that is attached already");
    }
    descriptor.attached = true;
    return 0;
  }
  if (!descriptor.attached) {
    return rules_.refused(*this, Rule::HandleOrder, EINVAL,
                          fmt::format("{} before the handle was attached", *request_name(request)));
  }
  if (request == REQ_SET_ID) {
    descriptor.id_set = true;
    return 0;
  }
  if (!descriptor.id_set) {
    return rules_.refused(*this, Rule::HandleOrder, EINVAL,
                          fmt::format("{} before the handle's ID was set", *request_name(request)));
  }

  switch (request) {
    case REQ_ATTACH_BUFFER:
      return attach_buffer(fd, argument, entry);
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
      return mailbox(argument, entry);
    case REQ_SET_SECONDARY_ID: {
      if (argument == 0) {
        return rules_.refused(*this, Rule::RequestRecord, EFAULT,
                              "set-secondary-id with a null record address");
      }
      const auto bytes = copy_from_caller<4>(argument);
      entry.record = ValueRecord{le::u32(bytes, 0)};
      return rules_.secondary_id(*this, le::u32(bytes, 0));
    }
    default:  // monitoring, error accumulation, reset notification
      return 0;
  }
}

int Card::attach_buffer(int fd, std::uintptr_t argument, TraceEntry& entry) {
  if (argument == 0) {
    return rules_.refused(*this, Rule::RequestRecord, EFAULT,
                          "attach-buffer with a null record address");
  }
  const auto bytes = copy_from_caller<16>(argument);
  const AttachBufferRecord record{le::u32(bytes, 0), le::u32(bytes, 4), le::u64(bytes, 8)};
  entry.record = record;
  if (record.size == 0) {
    return rules_.refused(*this, Rule::RequestRecord, EINVAL,
                          fmt::format("attach-buffer of slot {} with size 0", record.index));
  }
  if (record.address == 0) {
    return rules_.refused(*this, Rule::RequestRecord, EFAULT,
                          fmt::format("attach-buffer of slot {} at address 0", record.index));
  }
  if (record.address + record.size < record.address) {
    return rules_.refused(*this, Rule::RequestRecord, EINVAL,
                          fmt::format("attach-buffer of slot {}: {} bytes at 0x{:x} wrap around",
                                      record.index, record.size, record.address));
  }
  rules_.attaching(*this, record.index, record.size, record.address);
  // A slot attached again takes the new buffer; the trace shows both.
  attachments_[record.index] = Attachment{record.index, record.size, record.address, fd};
  return 0;
}

int Card::mailbox(std::uintptr_t argument, TraceEntry& entry) {
  if (argument == 0) {
    return rules_.refused(*this, Rule::RequestRecord, EFAULT,
                          "icu-mailbox with a null record address");
  }
  const auto argument_bytes = copy_from_caller<16>(argument);
  MailboxRecord record;
  record.sent = le::u64(argument_bytes, 0);
  record.received = le::u64(argument_bytes, 8);
  if (record.sent == 0 || record.received == 0) {
    entry.record = record;
    return rules_.refused(*this, Rule::RequestRecord, EFAULT,
                          fmt::format("icu-mailbox with message addresses 0x{:x} and 0x{:x}; "
                                      "neither may be null",
                                      record.sent, record.received));
  }
  const auto sent = copy_from_caller<20>(record.sent);
  for (std::size_t i = 0; i < 5; ++i) record.request[i] = le::u32(sent, 4 * i);
  if (const int broken = rules_.mailbox(*this, record.request); broken != 0) {
    entry.record = record;
    return broken;
  }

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
