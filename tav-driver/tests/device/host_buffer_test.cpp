// Host buffers, attachments and the exchange buffer guard against the
// emulated card; the signal mask on a thread of its own.
#include "tav_driver/host_buffer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "emulated_device.hpp"
#include "tav_driver/buffer_attachments.hpp"
#include "tav_driver/exchange_buffer.hpp"
#include "tav_driver/exchange_buffer_guard.hpp"
#include "tav_driver/signals.hpp"
#include "tav_emulator/requests.hpp"
#include "tav_emulator/trace.hpp"

namespace tav_driver {
namespace {

using tav_emulator::Access;
using tav_emulator::AttachBufferRecord;

// Exercises host buffer allocation and the attaching and detaching of buffers on the emulated
// card, both singly and through BufferAttachments. It also covers ExchangeBufferGuard's parking
// and restoring of registers, and the signal mask. Attachment tests read request records and
// arguments from the card's trace, and ask the card which slots are still attached. Guard tests
// compare the traced register accesses with sequences built by parking and restoring_all from
// write and read. Those two make Access values of a direction flag, an offset and a value. The
// signal test runs on a thread of its own.
Access write(std::uint32_t offset, std::uint32_t value) { return {true, offset, value}; }
Access read(std::uint32_t offset, std::uint32_t value) { return {false, offset, value}; }

// Collects the slot arguments of every detach request in order, including refused ones, since the
// trace records those too.
std::vector<std::uint64_t> detach_arguments(const tav_emulator::Card& card) {
  std::vector<std::uint64_t> slots;
  for (const auto* entry : card.trace().requests_of(REQUEST_DETACH_BUFFER)) {
    slots.push_back(entry->argument);
  }
  return slots;
}

// 5000 is not a page multiple, yet size() and bytes() report the 5000 requested bytes.
TEST(HostBuffer, IsZeroFilledPageAlignedMemory) {
  std::expected<HostBuffer, DriverError> buffer = HostBuffer::create(5000);
  ASSERT_TRUE(buffer) << buffer.error().debug();
  EXPECT_EQ(buffer->size(), 5000u);
  EXPECT_EQ(buffer->bytes().size(), 5000u);
  EXPECT_TRUE(std::ranges::all_of(buffer->bytes(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) %
                static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)),
            0u);
  buffer->bytes_mut()[4999] = 0x5A;
  HostBuffer moved = std::move(*buffer);
  EXPECT_EQ(moved.bytes()[4999], 0x5A);
  // Moving leaves the source with null data and no bytes.
  EXPECT_EQ(buffer->data(), nullptr);
  EXPECT_TRUE(buffer->bytes().empty());
}

TEST(HostBuffer, ZeroSizeIsRefusedByTheSystem) {
  const std::expected<HostBuffer, DriverError> buffer = HostBuffer::create(0);
  ASSERT_FALSE(buffer);
  // A size of 0 reaches the allocation, and the system's EINVAL comes back as an io error.
  EXPECT_EQ(buffer.error(), DriverError::io("allocate pinned host buffer", EINVAL));
}

TEST(AttachBuffer, SendsTheRecordOfIndexSizeAndAddress) {
  testing::EmulatedDevice emulated;
  std::expected<HostBuffer, DriverError> buffer = HostBuffer::create(8192);
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(emulated.dev().attach_buffer(3, buffer->data(), 8192));
  const auto requests = emulated.card->trace().requests_of(REQUEST_ATTACH_BUFFER);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<AttachBufferRecord>(requests[0]->record),
            (AttachBufferRecord{3, 8192, reinterpret_cast<std::uintptr_t>(buffer->data())}));
  ASSERT_NE(emulated.card->attachment(3), nullptr);
  emulated.dev().detach_buffer(3);
  EXPECT_EQ(emulated.card->attachment(3), nullptr);
  // A refused detach reports nothing.
  emulated.dev().detach_buffer(3);
  // detach_buffer reports nothing even when refused, so both detaches of slot 3 appear in the
  // trace although only the first had an effect.
  EXPECT_EQ(detach_arguments(*emulated.card), (std::vector<std::uint64_t>{3, 3}));
}

TEST(AttachBuffer, RefusesSizesBeforeSendingAnything) {
  testing::EmulatedDevice emulated;
  std::uint8_t byte = 0;
  // 0x100000000 is 2^32, one more than the largest 32-bit size, and 0 is empty. Both are rejected
  // before any request, so the one-byte buffer is never handed over with a larger size.
  EXPECT_EQ(emulated.dev().attach_buffer(0, &byte, 0x100000000).error(),
            DriverError::invalid("host buffer too large"));
  EXPECT_EQ(emulated.dev().attach_buffer(0, &byte, 0).error(),
            DriverError::invalid("empty host buffer"));
  EXPECT_TRUE(emulated.card->trace().entries().empty());
}

TEST(AttachBuffer, RefusalIsAnIoError) {
  tav_emulator::Settings settings;
  settings.refused.push_back({REQUEST_ATTACH_BUFFER, 1, ENOMEM});
  testing::EmulatedDevice emulated(settings);
  std::uint8_t byte = 0;
  EXPECT_EQ(emulated.dev().attach_buffer(0, &byte, 1).error().display(),
            "attach host buffer: Cannot allocate memory (os error 12)");
}

TEST(DetachAllBuffers, SendsTheRequestWithZero) {
  testing::EmulatedDevice emulated;
  std::uint8_t bytes[2] = {};
  ASSERT_TRUE(emulated.dev().attach_buffer(0, &bytes[0], 1));
  ASSERT_TRUE(emulated.dev().attach_buffer(1, &bytes[1], 1));
  ASSERT_TRUE(emulated.dev().detach_all_buffers());
  EXPECT_TRUE(emulated.card->attachments().empty());
  // Detach-all names no slot and sends 0 as its argument.
  EXPECT_EQ(emulated.card->trace().requests_of(REQUEST_DETACH_ALL_BUFFERS).at(0)->argument, 0u);

  tav_emulator::Settings settings;
  settings.refused.push_back({REQUEST_DETACH_ALL_BUFFERS, 1, EIO});
  testing::EmulatedDevice refusing(settings);
  EXPECT_EQ(refusing.dev().detach_all_buffers().error(),
            DriverError::io("detach all host buffers", EIO));
}

TEST(BufferAttachments, DetachesNewestFirstAndOnlyWhatItAttached) {
  tav_emulator::Settings settings;
  // Refuses the second attach request, which below is the one for slot 7.
  settings.refused.push_back({REQUEST_ATTACH_BUFFER, 2, EINVAL});
  testing::EmulatedDevice emulated(settings);
  std::expected<HostBuffer, DriverError> buffer = HostBuffer::create(4096);
  ASSERT_TRUE(buffer);
  {
    BufferAttachments attachments(emulated.dev());
    ASSERT_TRUE(attachments.attach(3, buffer->data(), 1024));
    // The second attach request is refused: slot 7 is not recorded.
    EXPECT_EQ(attachments.attach(7, buffer->data(), 1024).error().operation(),
              "attach host buffer");
    ASSERT_TRUE(attachments.attach(1, buffer->data() + 1024, 1024));
    ASSERT_TRUE(attachments.attach(2, buffer->data() + 2048, 1024));
    ASSERT_TRUE(attachments.attach(1, buffer->data() + 3072, 1024));
    // Slots are recorded in attach order, with the repeated slot 1 kept twice. Destruction then
    // detaches newest first, giving 1, 2, 1, 3.
    EXPECT_EQ(attachments.indices(), (std::vector<std::uint32_t>{3, 1, 2, 1}));
    // Moving hands the record over; the moved-from set detaches nothing.
    BufferAttachments moved = std::move(attachments);
    EXPECT_TRUE(attachments.indices().empty());
    // The moved-to set is still alive here, so nothing has been detached yet.
    EXPECT_TRUE(detach_arguments(*emulated.card).empty());
  }
  EXPECT_EQ(detach_arguments(*emulated.card), (std::vector<std::uint64_t>{1, 2, 1, 3}));
  EXPECT_TRUE(emulated.card->attachments().empty());
}

TEST(BufferAttachments, DestructionCompletesAfterDetachAll) {
  testing::EmulatedDevice emulated;
  std::uint8_t byte = 0;
  {
    BufferAttachments attachments(emulated.dev());
    ASSERT_TRUE(attachments.attach(5, &byte, 1));
    // Detaches everything without the set knowing, so its destructor later asks for a slot the
    // card no longer has.
    ASSERT_TRUE(emulated.dev().detach_all_buffers());
  }
  // The kernel refuses the now unknown slot; destruction ignores it.
  const auto detaches = emulated.card->trace().requests_of(REQUEST_DETACH_BUFFER);
  ASSERT_EQ(detaches.size(), 1u);
  // The detach is refused, yet destruction still completes.
  EXPECT_NE(detaches[0]->error, 0);
}

// Expected parking accesses: read CCSR, park all 16 controls, then write CCSR with bits 0x2 and
// 0x400 cleared and read it back. For example, 0x402 becomes 0 and 0xFFFFFFFF becomes 0xFFFFFBFD.
std::vector<Access> parking(std::uint32_t ccsr) {
  std::vector<Access> accesses = {read(CCSR_REGISTER, ccsr)};
  for (std::size_t i = 0; i < 16; ++i) accesses.push_back(write(xb::address(i), xb::PARKED));
  accesses.push_back(write(CCSR_REGISTER, ccsr & 0xFFFFFBFD));
  accesses.push_back(read(CCSR_REGISTER, ccsr & 0xFFFFFBFD));
  return accesses;
}

// Expected restoring accesses: i / 8 gives controls 0 to 7 control(0) and controls 8 to 15
// control(1). Then the saved CCSR is written and read back.
std::vector<Access> restoring_all(std::uint32_t ccsr) {
  std::vector<Access> accesses;
  for (std::size_t i = 0; i < 16; ++i)
    accesses.push_back(write(xb::address(i), xb::control(i / 8)));
  accesses.push_back(write(CCSR_REGISTER, ccsr));
  accesses.push_back(read(CCSR_REGISTER, ccsr));
  return accesses;
}

TEST(ExchangeBufferGuard, ParksAndRestoresEveryControlAndCcsr) {
  // CCSR values with all bits set, with only the two cleared bits set, and with none set, so the
  // mask is checked in each case.
  for (std::uint32_t ccsr : {0xFFFFFFFFu, 0x00000402u, 0x0u}) {
    SCOPED_TRACE(ccsr);
    testing::EmulatedDevice emulated;
    tav_emulator::Card& card = *emulated.card;
    card.set_reg(CCSR_REGISTER, ccsr);
    // Whatever the controls held before, restoring writes the fixed values.
    for (std::size_t i = 0; i < 16; ++i) card.set_reg(xb::address(i), 0xDEAD0000 + i);
    {
      std::expected<ExchangeBufferGuard, DriverError> guard =
          ExchangeBufferGuard::create(emulated.dev());
      ASSERT_TRUE(guard);
      // The guard keeps CCSR as it was read before parking, and that is the value written back.
      EXPECT_EQ(guard->saved_ccsr(), ccsr);
      EXPECT_EQ(card.trace().accesses(), parking(ccsr));
      EXPECT_EQ(card.reg(0x1B804), xb::PARKED);

      // Cleared so the restoring accesses are compared on their own.
      card.trace().clear();
      ASSERT_TRUE(guard->restore_all());
      EXPECT_EQ(card.trace().accesses(), restoring_all(ccsr));
      card.trace().clear();
    }
    // Destruction restores once more, even after an explicit restore.
    EXPECT_EQ(card.trace().accesses(), restoring_all(ccsr));
    EXPECT_EQ(card.reg(0x5404), 0x2u);
    EXPECT_EQ(card.reg(0x1B804), xb::control(1));
    EXPECT_EQ(card.reg(CCSR_REGISTER), ccsr);
  }
}

TEST(ExchangeBufferGuard, RestorePrimaryLeavesTheRestParked) {
  testing::EmulatedDevice emulated;
  tav_emulator::Card& card = *emulated.card;
  card.set_reg(CCSR_REGISTER, 0xFFFFFFFF);
  std::expected<ExchangeBufferGuard, DriverError> guard =
      ExchangeBufferGuard::create(emulated.dev());
  ASSERT_TRUE(guard);
  card.trace().clear();
  // Called twice to show it repeats the same way: each call writes 0x2 to controls 0 to 7 and
  // touches neither the other controls nor CCSR.
  ASSERT_TRUE(guard->restore_primary());
  ASSERT_TRUE(guard->restore_primary());
  std::vector<Access> once;
  for (std::size_t i = 0; i < 8; ++i) once.push_back(write(xb::address(i), 0x2));
  std::vector<Access> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(card.trace().accesses(), twice);
  for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(card.reg(xb::address(i)), xb::PARKED);
  // CCSR keeps its parked value: 0xFFFFFFFF with bits 0x2 and 0x400 cleared.
  EXPECT_EQ(card.reg(CCSR_REGISTER), 0xFFFFFBFDu);
}

TEST(ExchangeBufferGuard, MovedFromGuardRestoresNothing) {
  testing::EmulatedDevice emulated;
  {
    std::expected<ExchangeBufferGuard, DriverError> guard =
        ExchangeBufferGuard::create(emulated.dev());
    ASSERT_TRUE(guard);
    {
      // The inner scope ends the moved-to guard, whose restore is traced. The fresh card's CCSR
      // was 0, hence restoring_all(0).
      ExchangeBufferGuard moved = std::move(*guard);
      emulated.card->trace().clear();
    }
    EXPECT_EQ(emulated.card->trace().accesses(), restoring_all(0));
    emulated.card->trace().clear();
  }
  // Destroying the moved-from guard writes nothing.
  EXPECT_TRUE(emulated.card->trace().accesses().empty());
}

TEST(BlockDeviceInterruptSignals, BlocksInterruptAndTerminationOnTheCallingThread) {
  // On a thread of its own, so the test program's main thread keeps its mask.
  std::thread([] {
    ASSERT_TRUE(block_device_interrupt_signals());
    sigset_t blocked;
    // A null new set makes pthread_sigmask only report the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM}) {
      EXPECT_EQ(::sigismember(&blocked, signal), 1) << signal;
    }
    // A termination signal sent to the thread stays pending instead of
    // ending the process.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGTERM), 1);
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    const timespec none{0, 0};
    // A zero timeout takes the pending SIGTERM off at once instead of waiting for it.
    EXPECT_EQ(::sigtimedwait(&term, nullptr, &none), SIGTERM);
  }).join();
}

}  // namespace
}  // namespace tav_driver
