// Attachments, request records and digests of host memory.
#include "host_memory.hpp"

#include <xxhash.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstring>

#include "tav_driver/frame.hpp"
#include "tav_driver/little_endian.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_driver/transport.hpp"
#include "tav_os/pages.hpp"
#include "tav_rules/request_records.hpp"

namespace tav_record::detail {
namespace {

// A mailbox request's record is its argument followed by this many bytes of message.
constexpr std::size_t MAILBOX_MESSAGE = tav_rules::MAILBOX_MESSAGE_SIZE;
constexpr std::size_t FIRST_FRAME = tav_driver::FIRST_FRAME_OFFSET;

// Copies `size` bytes straight from a host address, so the caller must know they are readable.
std::vector<std::uint8_t> copy(std::uintptr_t address, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), size);
  return bytes;
}

// Copies the argument, then appends the message its pointer at `pointer_at` names. A zero pointer
// yields the argument alone, shorter than record_size() reports.
std::vector<std::uint8_t> mailbox(std::uintptr_t argument, std::size_t pointer_at) {
  std::vector<std::uint8_t> bytes = copy(argument, sizeof(tav_driver::MailboxArgument));
  const std::uint64_t message = tav_driver::le::u64(bytes, pointer_at);
  if (message == 0) return bytes;
  const auto tail = copy(static_cast<std::uintptr_t>(message), MAILBOX_MESSAGE);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

}  // namespace

// Pages must be mapped before anything is read. Under the address sanitizer, bytes the host freed
// also count as unmapped.
bool mapped(const Attachment& region) {
  if (!tav_os::pages_mapped(region.address, static_cast<std::size_t>(region.size))) return false;
#if defined(__SANITIZE_ADDRESS__)
  // Memory the host gave back to its allocator stays mapped; the sanitizer
  // marks it, and it is left unread as unmapped memory is.
  if (__asan_region_is_poisoned(region.address, region.size) != nullptr) return false;
#endif
  return true;
}

namespace {

std::uint64_t digest(const std::uint8_t* bytes, std::uint64_t size) {
  return XXH3_64bits(bytes, static_cast<std::size_t>(size));
}

// A loader transport holds a slot table of (offset, frame count) pairs whose
// framed images lie back to back from the first frame offset.
bool slot_table(const Attachment& region, std::vector<std::pair<std::uint64_t, std::uint64_t>>& slots) {
  // A region shorter than the first frame offset cannot hold the table.
  if (region.size < FIRST_FRAME) return false;
  const std::span<const std::uint8_t> table(region.address, FIRST_FRAME);
  std::uint64_t cursor = FIRST_FRAME;
  // Every slot must be filled, and each must begin where the last ended. If slot 0 sits at
  // FIRST_FRAME with 2 frames, slot 1 must start at FIRST_FRAME + 2 * FRAME_SIZE.
  for (std::size_t slot = 0; slot < tav_driver::TILES_PER_BATCH; ++slot) {
    const tav_driver::SlotEntry entry = tav_driver::slot_entry(table, slot);
    const std::uint64_t offset = entry.offset;
    const std::uint64_t length = std::uint64_t{entry.frames} * tav_driver::FRAME_SIZE;
    // cursor never passes region.size, so `region.size - offset` cannot wrap. A zero-frame slot
    // rejects the table.
    if (offset != cursor || length == 0 || length > region.size - offset) return false;
    slots.emplace_back(offset, length);
    cursor = offset + length;
  }
  return true;
}

}  // namespace

// For the mailbox, the pointed-to message is counted on top of the argument record.
std::size_t record_size(std::uint64_t number) {
  const std::size_t record = tav_rules::request_record_size(number);
  return number == tav_driver::REQUEST_ICU_MAILBOX ? record + MAILBOX_MESSAGE : record;
}

std::vector<std::uint8_t> capture_sent(std::uint64_t number, std::uintptr_t argument) {
  // Null arguments and requests passed by value have nothing in host memory to copy.
  if (argument == 0 || record_size(number) == 0) return {};
  if (number == tav_driver::REQUEST_ICU_MAILBOX) {
    // The outgoing message sits behind the `sent` pointer. capture_returned follows `received`
    // instead.
    return mailbox(argument, offsetof(tav_driver::MailboxArgument, sent));
  }
  return copy(argument, record_size(number));
}

std::vector<std::uint8_t> capture_returned(std::uint64_t number, std::uintptr_t argument) {
  if (argument == 0 || record_size(number) == 0) return {};
  if (number == tav_driver::REQUEST_ICU_MAILBOX) {
    return mailbox(argument, offsetof(tav_driver::MailboxArgument, received));
  }
  return copy(argument, record_size(number));
}

// Only the three buffer requests change the attachments. Any other request, and any attach whose
// record has an unexpected size, leaves them as they were.
void follow_request(Attachments& attachments, std::uint64_t number, std::uintptr_t argument,
                    std::span<const std::uint8_t> sent) {
  switch (number) {
    case tav_driver::REQUEST_ATTACH_BUFFER: {
      if (sent.size() != sizeof(tav_driver::AttachBufferData)) return;
      const auto record = std::get<tav_rules::AttachBufferRecord>(
          tav_rules::decode_request_record(number, sent));
      const Attachment attached{
          reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(record.address)),
          record.size};
      // A buffer the process cannot read (a card that took a bad address
      // without complaint) is left out rather than read.
      if (mapped(attached)) {
        // Attaching again at an index replaces the earlier region.
        attachments[record.index] = attached;
      } else {
        // An unreadable region also drops whatever was attached at that index before.
        attachments.erase(record.index);
      }
      return;
    }
    case tav_driver::REQUEST_DETACH_BUFFER:
      // Detach passes the index as the argument value itself, truncated to 32 bits.
      attachments.erase(static_cast<std::uint32_t>(argument));
      return;
    case tav_driver::REQUEST_DETACH_ALL_BUFFERS:
      attachments.clear();
      return;
    default:
      return;
  }
}

bool card_only_reads(std::uint32_t index, const Attachment& region) {
  return tav_driver::is_transport(index, region.size);
}

bool is_signal(std::uint32_t offset, std::uint32_t value) {
  return (offset == tav_driver::HSP_SYNC_CONTROL_A || offset == tav_driver::HSP_SYNC_CONTROL_B) &&
         value != 0;
}

// Only the low 16 bits matter: a read of 0x00010000 counts as done, 0x0001 does not.
bool is_done(std::uint32_t offset, std::uint32_t value) {
  return (offset == tav_driver::HSP_SYNC_CONTROL_A || offset == tav_driver::HSP_SYNC_CONTROL_B) &&
         (value & 0xFFFFu) == 0;
}

std::vector<DigestEvent> signal_digests(const Attachments& attachments,
                                        std::optional<CommandWord> command) {
  std::vector<DigestEvent> digests;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> slots;
  // std::map iterates in index order, so digests come out in the same order for equal attachments.
  for (const auto& [index, region] : attachments) {
    // A buffer the host gave back while the card still has it is not read.
    if (!mapped(region)) continue;
    slots.clear();
    const bool transport = card_only_reads(index, region);
    const bool framed = slot_table(region, slots);
    if (transport || framed) {
      // Transports and framed buffers both start with a digest of the table area up to the first
      // frame.
      DigestEvent& head =
          digests.emplace_back(index, 0, FIRST_FRAME, digest(region.address, FIRST_FRAME));
      // A transport's slot table bytes are kept verbatim, not just hashed.
      if (transport) head.kept.assign(region.address, region.address + tav_driver::SLOT_TABLE_SIZE);
    }
    if (!slots.empty()) {
      for (const auto& [offset, length] : slots) {
        digests.emplace_back(index, offset, length, digest(region.address + offset, length));
      }
    } else if (transport) {
      // The sentinel, or a table the card refuses: the card reads the table
      // alone.
    } else {
      // Any other buffer is digested whole.
      digests.emplace_back(index, 0, region.size, digest(region.address, region.size));
    }
  }
  if (command) {
    const auto page = attachments.find(command->page);
    // Buffer 0 is the loader's transport while a load runs, not the page.
    if (page != attachments.end() && !card_only_reads(page->first, page->second) &&
        command->offset <= page->second.size &&
        page->second.size - command->offset >= COMMAND_WORD_BYTES && mapped(page->second)) {
      const std::uint8_t* word = page->second.address + command->offset;
      DigestEvent& kept = digests.emplace_back(command->page, command->offset, COMMAND_WORD_BYTES,
                                               digest(word, COMMAND_WORD_BYTES));
      // The command word is kept byte for byte, beside its digest.
      kept.kept.assign(word, word + COMMAND_WORD_BYTES);
    }
  }
  return digests;
}

}  // namespace tav_record::detail
