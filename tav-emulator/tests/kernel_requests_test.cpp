// The emulated kernel driver: descriptors, request order, records read from
// the caller's memory, buffer slots and the ICU mailbox.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "card_fixture.hpp"

namespace tav_emulator {
namespace {

using testing::address_of;
using testing::get_le32;
using testing::OpenCard;
using testing::put_le;
using testing::unruled;

// Only the node path from the settings opens; any other path fails with ENOENT. A descriptor
// closed once is unknown afterwards, so the second close fails with EBADF.
TEST(Node, OnlyTheConfiguredPathOpens) {
  Settings settings;
  settings.node = "/dev/tav3";
  Card card(settings);
  errno = 0;
  EXPECT_EQ(card.open("/dev/tav0", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = card.open("/dev/tav3", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(card.open_descriptors(), 1u);
  EXPECT_EQ(card.close(fd), 0);
  EXPECT_EQ(card.open_descriptors(), 0u);
  errno = 0;
  EXPECT_EQ(card.close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

// Mapping the window needs a read-write descriptor: O_RDONLY gets EACCES and no mapping is
// counted.
TEST(Node, ReadOnlyDescriptorCannotMapTheWindow) {
  Card card;
  const int fd = card.open("/dev/tav0", O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(card.map(fd, 0x80000), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(card.open_mappings(), 0u);
}

TEST(Requests, UnknownNumberIsRefusedWithEnotty) {
  OpenCard c;
  c.bring_up();
  // Every number here is refused with ENOTTY on a handle that is already brought up, so the
  // refusal cannot come from request order.
  for (unsigned long number : {0xC008ED0DUL, 0x0UL, 0x0000ED21UL, 0xC008ED0AUL | 0x1000000UL}) {
    EXPECT_EQ(c.request(number), ENOTTY) << std::hex << number;
  }
}

// A descriptor number the card never handed out gets EBADF.
TEST(Requests, UnknownDescriptorIsEbadf) {
  OpenCard c;
  errno = 0;
  EXPECT_EQ(c.card.ioctl(c.fd + 1000, REQ_ATTACH, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// Each row: the requests sent in order on a fresh handle and the errno each
// one must get (0: carried out).
struct OrderCase {
  const char* name;
  std::vector<std::pair<unsigned long, int>> steps;
};

// ATTACH comes first and only once, and a second gets EBUSY. SET_ID follows it, and monitoring,
// detaching and reset notices wait for both. A refused request changes nothing, so the later steps
// still succeed in order.
TEST(Requests, HandleMustBeAttachedThenGivenItsIdFirst) {
  const std::vector<OrderCase> cases = {
      {"set id before attach", {{REQ_SET_ID, EINVAL}, {REQ_ATTACH, 0}, {REQ_SET_ID, 0}}},
      {"attach twice", {{REQ_ATTACH, 0}, {REQ_ATTACH, EBUSY}}},
      {"monitoring before id",
       {{REQ_ATTACH, 0}, {REQ_STOP_MONITORING, EINVAL}, {REQ_SET_ID, 0}, {REQ_STOP_MONITORING, 0}}},
      {"nothing before attach",
       {{REQ_STOP_MONITORING, EINVAL},
        {REQ_DETACH_ALL_BUFFERS, EINVAL},
        {REQ_NOTIFY_RESET, EINVAL},
        {REQ_ATTACH, 0}}},
      {"full bring-up",
       {{REQ_ATTACH, 0},
        {REQ_SET_ID, 0},
        {REQ_STOP_MONITORING, 0},
        {REQ_START_MONITORING, 0},
        {REQ_ACCUMULATE_ERRORS, 0},
        {REQ_NOTIFY_RESET, 0},
        {REQ_DETACH_ALL_BUFFERS, 0}}},
  };
  for (const auto& c : cases) {
    OpenCard card(unruled());  // the attach and ID order alone
    for (const auto& [number, expected] : c.steps) {
      EXPECT_EQ(card.request(number), expected) << c.name << ": " << *request_name(number);
    }
    // The trace holds every request with its result.
    const auto& entries = card.card.trace().entries();
    // A fresh OpenCard leaves two trace entries before the first step, so step i is entry 2 + i;
    // refused requests are traced too, with their errno.
    ASSERT_EQ(entries.size(), 2 + c.steps.size()) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(entries[2 + i].request, c.steps[i].first) << c.name;
      EXPECT_EQ(entries[2 + i].error, c.steps[i].second) << c.name;
    }
  }
}

TEST(Requests, StateIsPerDescriptor) {
  OpenCard c;
  c.bring_up();
  const int other = c.card.open("/dev/tav0", O_RDWR);
  ASSERT_GE(other, 0);
  errno = 0;
  // The second descriptor is open but never attached, so it gets EINVAL even though the first
  // handle is fully brought up.
  EXPECT_EQ(c.card.ioctl(other, REQ_NOTIFY_RESET, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Requests, SecondaryIdIsReadThroughThePointer) {
  OpenCard c(unruled());  // decodes an ID the card's rules refuse
  c.bring_up();
  std::array<std::byte, 5> storage{};
  // The value sits at offset 1 of a five-byte array, so the card must read it from an unaligned
  // address. The null pointer that follows gets EFAULT and is still traced.
  put_le(storage.data() + 1, 0x01020304, 4);
  EXPECT_EQ(c.request(REQ_SET_SECONDARY_ID, address_of(storage.data() + 1)), 0);
  EXPECT_EQ(c.request(REQ_SET_SECONDARY_ID, 0), EFAULT);
  const auto entries = c.card.trace().requests_of(REQ_SET_SECONDARY_ID);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::get<ValueRecord>(entries[0]->record).value, 0x01020304u);
}

TEST(Buffers, AttachRecordIsDecodedLittleEndianFromTheCallersBytes) {
  OpenCard c;
  c.bring_up();
  std::vector<std::byte> host(0x3000);
  const std::uint64_t address = address_of(host.data());
  ASSERT_EQ(c.attach(0x01020304, 0x3000, address), 0);
  // The slot is keyed by the record's index and remembers the descriptor that attached it.
  const Attachment* slot = c.card.attachment(0x01020304);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->size, 0x3000u);
  EXPECT_EQ(slot->address, address);
  EXPECT_EQ(slot->fd, c.fd);
  const auto entries = c.card.trace().requests_of(REQ_ATTACH_BUFFER);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<AttachBufferRecord>(entries[0]->record),
            (AttachBufferRecord{0x01020304, 0x3000, address}));
}

TEST(Buffers, MalformedAttachRecordsAreRefused) {
  OpenCard c;
  c.bring_up();
  std::vector<std::byte> host(64);
  EXPECT_EQ(c.attach(0, 0, address_of(host.data())), EINVAL);  // empty
  EXPECT_EQ(c.attach(0, 16, 0), EFAULT);                       // no memory
  // Size 16 from 0xFFFFFFFFFFFFFFF8 would end past 2^64; none of the refused records leaves a
  // slot.
  EXPECT_EQ(c.attach(0, 16, 0xFFFFFFFFFFFFFFF8ULL), EINVAL);   // wraps around
  EXPECT_EQ(c.request(REQ_ATTACH_BUFFER, 0), EFAULT);          // no record
  EXPECT_TRUE(c.card.attachments().empty());
}

TEST(Buffers, DetachByIndexAndDetachAll) {
  OpenCard c;
  c.bring_up();
  std::vector<std::byte> a(100), b(200), d(300);
  ASSERT_EQ(c.attach(0, 100, address_of(a.data())), 0);
  ASSERT_EQ(c.attach(7, 200, address_of(b.data())), 0);
  ASSERT_EQ(c.attach(9, 300, address_of(d.data())), 0);

  // Detaching index 7 leaves slots 0 and 9 in place.
  EXPECT_EQ(c.request(REQ_DETACH_BUFFER, 7), 0);
  EXPECT_EQ(c.card.attachment(7), nullptr);
  EXPECT_NE(c.card.attachment(0), nullptr);
  EXPECT_EQ(c.request(REQ_DETACH_BUFFER, 7), EINVAL);               // already gone
  EXPECT_EQ(c.request(REQ_DETACH_BUFFER, 0x100000000ULL), EINVAL);  // not a u32 index

  // Detaching all clears both remaining slots.
  EXPECT_EQ(c.request(REQ_DETACH_ALL_BUFFERS), 0);
  EXPECT_TRUE(c.card.attachments().empty());
  EXPECT_EQ(c.request(REQ_DETACH_ALL_BUFFERS), 0);  // nothing attached is fine
}

TEST(Buffers, SlotAttachedAgainTakesTheNewBuffer) {
  OpenCard c;
  c.bring_up();
  std::vector<std::byte> a(100), b(50);
  ASSERT_EQ(c.attach(3, 100, address_of(a.data())), 0);
  // Attaching index 3 again replaces the first buffer's address and size instead of adding a
  // second slot.
  ASSERT_EQ(c.attach(3, 50, address_of(b.data())), 0);
  ASSERT_EQ(c.card.attachments().size(), 1u);
  EXPECT_EQ(c.card.attachment(3)->address, address_of(b.data()));
  EXPECT_EQ(c.card.attachment(3)->size, 50u);
}

TEST(Buffers, ClosingTheHandleReleasesOnlyItsAttachments) {
  OpenCard c;
  c.bring_up();
  const int other = c.card.open("/dev/tav0", O_RDWR);
  ASSERT_EQ(c.card.ioctl(other, REQ_ATTACH, 0), 0);
  ASSERT_EQ(c.card.ioctl(other, REQ_SET_ID, 0), 0);
  std::vector<std::byte> a(16), b(16);
  ASSERT_EQ(c.attach(1, 16, address_of(a.data())), 0);
  // The record is built by hand so it goes out on the other descriptor: index 2, size 16 and the
  // address of b, little-endian at offsets 0, 4 and 8.
  std::array<std::byte, 16> record{};
  put_le(record.data(), 2, 4);
  put_le(record.data() + 4, 16, 4);
  put_le(record.data() + 8, address_of(b.data()), 8);
  ASSERT_EQ(c.card.ioctl(other, REQ_ATTACH_BUFFER, address_of(record.data())), 0);

  // Another handle's slot is not this handle's to detach.
  EXPECT_EQ(c.request(REQ_DETACH_BUFFER, 2), EINVAL);
  // Closing the other handle drops slot 2 only, and the report counts one slot released at close.
  ASSERT_EQ(c.card.close(other), 0);
  EXPECT_EQ(c.card.attachment(2), nullptr);
  EXPECT_NE(c.card.attachment(1), nullptr);
  EXPECT_EQ(c.card.report()["attachments_released_at_close"], 1);
}

struct MailboxCall {
  std::array<std::byte, 21> sent{};      // message at offset 1: deliberately unaligned
  std::array<std::byte, 22> received{};  // and one guard byte either side
  std::array<std::byte, 17> argument{};

  // Writes the five request words little-endian from offset 1 of sent. The argument record then
  // holds the message address and the address of the 20-byte response area at received offset 1.
  explicit MailboxCall(std::array<std::uint32_t, 5> words) {
    for (std::size_t i = 0; i < 5; ++i) put_le(sent.data() + 1 + 4 * i, words[i], 4);
    put_le(argument.data() + 1, address_of(sent.data() + 1), 8);
    put_le(argument.data() + 9, address_of(received.data() + 1), 8);
  }
  // This is the request argument; it points one byte into argument, so the record itself is
  // unaligned too.
  std::uintptr_t address() const { return address_of(argument.data() + 1); }
  std::uint32_t response(std::size_t word) const {
    return get_le32(received.data() + 1 + 4 * word);
  }
};

TEST(Mailbox, ResetRequestIsAcknowledgedWithItsClass) {
  OpenCard c;
  c.bring_up();
  ASSERT_EQ(c.request(REQ_STOP_MONITORING), 0);  // the mailbox's place in a bring-up
  MailboxCall call({0x4078020E, 0, 0, 0, 0});
  call.received.fill(std::byte{0xEE});
  ASSERT_EQ(c.request(REQ_ICU_MAILBOX, call.address()), 0);
  // Word 0 of the reply carries the request's upper 16 bits, 0x4078 from 0x4078020E; its low half
  // is not checked, and words 1 to 4 must be zero.
  EXPECT_EQ(call.response(0) >> 16, 0x4078u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(call.response(i), 0u) << i;
  // Exactly the 20 response bytes are written.
  EXPECT_EQ(call.received[0], std::byte{0xEE});
  EXPECT_EQ(call.received[21], std::byte{0xEE});

  // The trace keeps the request words, response word 0 and the message address as sent.
  const auto entries = c.card.trace().requests_of(REQ_ICU_MAILBOX);
  ASSERT_EQ(entries.size(), 1u);
  const auto& record = std::get<MailboxRecord>(entries[0]->record);
  EXPECT_EQ(record.request, (std::array<std::uint32_t, 5>{0x4078020E, 0, 0, 0, 0}));
  EXPECT_EQ(record.response[0], call.response(0));
  EXPECT_EQ(record.sent, address_of(call.sent.data() + 1));
}

TEST(Mailbox, InjectedResponseReplacesWordZero) {
  Settings settings;
  settings.mailbox_response = 0x12340001;
  OpenCard c(settings);
  c.bring_up();
  ASSERT_EQ(c.request(REQ_STOP_MONITORING), 0);
  MailboxCall call({0x4078020E, 0, 0, 0, 0});
  ASSERT_EQ(c.request(REQ_ICU_MAILBOX, call.address()), 0);
  // settings.mailbox_response replaces word 0 whole, so it no longer carries the request's upper
  // half.
  EXPECT_EQ(call.response(0), 0x12340001u);
}

TEST(Mailbox, MissingRecordsFault) {
  OpenCard c(unruled());  // two mailbox requests in a row
  c.bring_up();
  // A null argument gets EFAULT, and so does a valid argument whose response address is zeroed,
  // even though its message is readable.
  EXPECT_EQ(c.request(REQ_ICU_MAILBOX, 0), EFAULT);
  MailboxCall call({0x4078020E, 0, 0, 0, 0});
  put_le(call.argument.data() + 9, 0, 8);  // no response record
  EXPECT_EQ(c.request(REQ_ICU_MAILBOX, call.address()), EFAULT);
}

}  // namespace
}  // namespace tav_emulator
