// Decoding of the records kernel requests carry.
#include "tav_rules/request_records.hpp"

#include "tav_driver/little_endian.hpp"
#include "tav_driver/requests.hpp"

namespace tav_rules {

namespace le = tav_driver::le;

// Gives the bytes of each request's record, or 0 for a request that carries none.
// decode_request_record relies on 0 to return an empty record.
std::size_t request_record_size(std::uint64_t number) {
  switch (number) {
    case tav_driver::REQUEST_ATTACH_BUFFER:
      return sizeof(tav_driver::AttachBufferData);
    case tav_driver::REQUEST_ICU_MAILBOX:
      return sizeof(tav_driver::MailboxArgument);
    case tav_driver::REQUEST_SET_SECONDARY_ID:
      return sizeof(std::uint32_t);
    default:
      return 0;
  }
}

// These tie the decoder's offsets to the driver's struct layout, so a change there stops
// compilation instead of misreading bytes.
static_assert(MAILBOX_MESSAGE_AT == sizeof(tav_driver::MailboxArgument));
static_assert(MAILBOX_MESSAGE_SIZE == sizeof(tav_driver::MailboxMessage));

RequestRecord decode_request_record(std::uint64_t number, std::span<const std::uint8_t> sent) {
  const std::size_t size = request_record_size(number);
  // No record, or too few bytes sent, gives a value-initialized RequestRecord.
  if (size == 0 || sent.size() < size) return {};
  switch (number) {
    case tav_driver::REQUEST_ATTACH_BUFFER:
      return AttachBufferRecord{.index = le::u32(sent, offsetof(tav_driver::AttachBufferData, index)),
                                .size = le::u32(sent, offsetof(tav_driver::AttachBufferData, size)),
                                .address = le::u64(sent, offsetof(tav_driver::AttachBufferData,
                                                                  address))};
    case tav_driver::REQUEST_ICU_MAILBOX: {
      MailboxRecord mailbox{.sent = le::u64(sent, offsetof(tav_driver::MailboxArgument, sent)),
                            .received =
                                le::u64(sent, offsetof(tav_driver::MailboxArgument, received))};
      // The message words are read only when both addresses are set and the bytes reach past the
      // argument. Otherwise request stays as initialized.
      if (mailbox.sent != 0 && mailbox.received != 0 &&
          sent.size() >= MAILBOX_MESSAGE_AT + MAILBOX_MESSAGE_SIZE) {
        for (std::size_t i = 0; i < mailbox.request.size(); ++i) {
          mailbox.request[i] = le::u32(sent, MAILBOX_MESSAGE_AT + 4 * i);
        }
      }
      return mailbox;
    }
    default:
      // Only SET_SECONDARY_ID reaches here, since request_record_size is nonzero for three numbers
      // and two have their own cases. It reads its 4-byte value.
      return ValueRecord{le::u32(sent, 0)};
  }
}

}  // namespace tav_rules
