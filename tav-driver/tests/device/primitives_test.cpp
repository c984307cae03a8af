// The Device primitives on the emulated card: offset checks, single register
// accesses, kernel request results, and release on destruction.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "emulated_device.hpp"
#include "tav_driver/device.hpp"
#include "tav_emulator/trace.hpp"

namespace tav_driver {
namespace {

using Kind = tav_emulator::TraceEntry::Kind;
using tav_emulator::Access;

// The window ends at 0x80000, so 0x7FFFC is its last aligned word and 0x80000 is one past it. 0x2
// and 0x7FFFD are misaligned. 0xFFFFFFFC is aligned, but offset + 4 wraps to 0 in 32 bits, so a
// bound check that adds the width in 32 bits would accept it. Messages print the offset in
// lowercase hex.
TEST(ConfigOffsets, AcceptsAlignedOffsetsInsideTheWindowOnly) {
  struct Case {
    std::uint32_t offset;
    const char* message;  // nullptr when accepted
  };
  const std::vector<Case> cases = {
      {0, nullptr},
      {0x7FFFC, nullptr},
      {0x80000, "configuration offset 0x80000"},
      {0x2, "configuration offset 0x2"},
      {0x7FFFD, "configuration offset 0x7fffd"},
      {0xFFFFFFFC, "configuration offset 0xfffffffc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // A fresh card per case keeps each trace limited to that case's two accesses.
    testing::EmulatedDevice emulated(testing::unruled());
    const std::expected<void, DriverError> written = emulated.dev().write_config(c.offset, 0x5A);
    const std::expected<std::uint32_t, DriverError> value = emulated.dev().read_config(c.offset);
    // An accepted offset shows as a write then a read of the same word, and the read returns the
    // value written.
    if (c.message == nullptr) {
      ASSERT_TRUE(written);
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, 0x5Au);
      EXPECT_EQ(emulated.card->trace().accesses(),
                (std::vector<Access>{{true, c.offset, 0x5A}, {false, c.offset, 0x5A}}));
    } else {
      // A rejected offset must fail both calls before the card sees any access, so the trace stays
      // empty.
      ASSERT_FALSE(written);
      ASSERT_FALSE(value);
      EXPECT_EQ(written.error(), DriverError::invalid(c.message));
      // The read's error is checked through its display text, which prefixes the message with the
      // invalid-data wording.
      EXPECT_EQ(value.error().display(), std::string("invalid device data: ") + c.message);
      EXPECT_TRUE(emulated.card->trace().accesses().empty());
    }
    // Neither an accepted nor a rejected offset may make the emulated card record a fault.
    EXPECT_FALSE(emulated.card->faulted()) << emulated.card->fault_reason();
  }
}

// A request that answers with a positive value failed too; errno is taken
// as the kernel left it.
TEST(IoctlValue, AnyNonZeroResultIsAFailure) {
  // Only REQUEST_NOTIFY_RESET is answered with 1 and EAGAIN; every other request is forwarded to
  // the card unchanged.
  struct PositiveAnswer : ForwardingPlatform {
    using ForwardingPlatform::ForwardingPlatform;
    int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
      if (request != REQUEST_NOTIFY_RESET) return inner().ioctl(fd, request, argument);
      errno = EAGAIN;
      return 1;
    }
  };
  tav_emulator::Card card(testing::unruled());
  PositiveAnswer platform(card);
  std::expected<Device, DriverError> device = Device::open("/dev/tav0", platform);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ioctl_value(REQUEST_NOTIFY_RESET, 0, "notify reset").error(),
            DriverError::io("notify reset", EAGAIN));
  // initialize() issues the same request and returns its error as is, with the same operation name
  // and errno.
  EXPECT_EQ(device->initialize().error(), DriverError::io("notify reset", EAGAIN));
  std::uint32_t zero = 0;
  // A request the override leaves alone still succeeds, so the failures above come from the
  // positive result alone.
  EXPECT_TRUE(device->ioctl_pointer(REQUEST_SET_SECONDARY_ID, &zero, "set secondary TAV ID"));
}

// ioctl_pointer must hand the kernel the record's address, not its contents, on the device's own
// descriptor.
TEST(IoctlPointer, PassesTheRecordsAddress) {
  testing::EmulatedDevice emulated(testing::unruled());
  std::uint32_t zero = 0;
  ASSERT_TRUE(
      emulated.dev().ioctl_pointer(REQUEST_SET_SECONDARY_ID, &zero, "set secondary TAV ID"));
  // at(0) throws when no such request was traced, so an unsent request fails the test too.
  const auto entry = emulated.card->trace().requests_of(REQUEST_SET_SECONDARY_ID).at(0);
  EXPECT_EQ(entry->argument, reinterpret_cast<std::uintptr_t>(&zero));
  EXPECT_EQ(entry->fd, emulated.dev().fd());
}

TEST(DeviceRelease, IgnoresFailuresOfUnmapAndClose) {
  // The real unmap and close run first, so the card is truly released; only the reported results
  // are failures.
  struct Invalidated : ForwardingPlatform {
    using ForwardingPlatform::ForwardingPlatform;
    int unmap(void* address, std::size_t length) override {
      (void)inner().unmap(address, length);  // the failure below is the one shown
      calls.push_back("unmap");
      errno = EINVAL;
      return -1;
    }
    int close(int fd) override {
      (void)inner().close(fd);  // the failure below is the one shown
      calls.push_back("close");
      errno = EBADF;
      return -1;
    }
    std::vector<std::string> calls;
  };
  tav_emulator::Card card;
  Invalidated platform(card);
  {
    std::expected<Device, DriverError> device = Device::open("/dev/tav0", platform);
    ASSERT_TRUE(device);
  }
  // The unmap failure does not stop release: close still follows, in that order.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"unmap", "close"}));
  EXPECT_EQ(card.open_descriptors(), 0u);
}

// Two cards let each close and unmap be attributed to the handle that made it.
TEST(DeviceRelease, EveryHandleIsReleasedOnceAcrossMoves) {
  // Two cards: a process holds a card through one handle at a time.
  tav_emulator::Card card;
  tav_emulator::Card spare;
  {
    std::expected<Device, DriverError> device = Device::open("/dev/tav0", card);
    std::expected<Device, DriverError> other = Device::open("/dev/tav0", spare);
    ASSERT_TRUE(device);
    ASSERT_TRUE(other);
    Device moved = std::move(*device);
    // A move-constructed-from handle holds descriptor -1, so its destructor has nothing to
    // release.
    EXPECT_EQ(device->fd(), -1);
    // Assignment releases the handle it replaces at once.
    *other = std::move(moved);
    // After the assignment only the handle moved in from `card` is open; spare's was released on
    // the spot.
    EXPECT_EQ(card.open_descriptors() + spare.open_descriptors(), 1u);
    EXPECT_EQ(spare.open_descriptors(), 0u);
    EXPECT_EQ(card.open_mappings() + spare.open_mappings(), 1u);
  }
  // Two closes and two unmaps in all: spare's at the assignment and card's when `other` is
  // destroyed. The two moved-from handles add none.
  std::size_t closes = 0;
  std::size_t unmaps = 0;
  for (const auto* traced : {&card, &spare}) {
    for (const auto& entry : traced->trace().entries()) {
      if (entry.kind == Kind::Close) ++closes;
      if (entry.kind == Kind::Unmap) ++unmaps;
    }
  }
  EXPECT_EQ(closes, 2u);
  EXPECT_EQ(unmaps, 2u);
  EXPECT_EQ(card.open_descriptors() + spare.open_descriptors(), 0u);
  EXPECT_EQ(card.open_mappings() + spare.open_mappings(), 0u);
}

}  // namespace
}  // namespace tav_driver
