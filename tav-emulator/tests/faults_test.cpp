// Injected refusals: the n-th call of a chosen request or system call fails
// with the chosen errno and has no effect.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "card_fixture.hpp"

namespace tav_emulator {
namespace {

using testing::OpenCard;
using testing::unruled;

// A single refusal rule: the occurrence-th call of `call` fails with `error`.
Settings refusing(unsigned long call, std::uint64_t occurrence, int error) {
  Settings settings;
  settings.refused = {{call, occurrence, error}};
  return settings;
}

// With occurrence 2, the first detach-all succeeds, the second fails with EIO and leaves the
// attachment in place, and the third succeeds. The report counts all three requests, the one
// refusal and one injected fault.
TEST(Refusals, OnlyTheChosenOccurrenceFailsAndHasNoEffect) {
  OpenCard c(refusing(REQ_DETACH_ALL_BUFFERS, 2, EIO));
  c.bring_up();
  std::array<std::byte, 8> host{};
  EXPECT_EQ(c.request(REQ_DETACH_ALL_BUFFERS), 0);
  ASSERT_EQ(c.attach(0, 8, testing::address_of(host.data())), 0);
  EXPECT_EQ(c.request(REQ_DETACH_ALL_BUFFERS), EIO);
  EXPECT_EQ(c.card.attachments().size(), 1u);  // refused: nothing detached
  EXPECT_EQ(c.request(REQ_DETACH_ALL_BUFFERS), 0);
  EXPECT_TRUE(c.card.attachments().empty());
  const auto report = c.card.report();
  EXPECT_EQ(report["requests"]["detach-all-buffers"], 3);
  EXPECT_EQ(report["refused_requests"]["detach-all-buffers"], 1);
  EXPECT_EQ(report["injected_faults"].size(), 1u);
}

TEST(Refusals, RefusedAttachLeavesTheHandleUnattached) {
  OpenCard c(refusing(REQ_ATTACH, 1, ENODEV));
  // After a refused attach the handle is not attached, so setting the ID fails with EINVAL. A
  // second attach works and the ID can then be set.
  EXPECT_EQ(c.request(REQ_ATTACH), ENODEV);
  EXPECT_EQ(c.request(REQ_SET_ID), EINVAL);
  EXPECT_EQ(c.request(REQ_ATTACH), 0);
  EXPECT_EQ(c.request(REQ_SET_ID), 0);
}

// Open and map use the same occurrence scheme. The refused call returns -1 or nullptr with the
// chosen errno and counts no descriptor or mapping, and the next call succeeds.
TEST(Refusals, OpenAndMapCanBeRefused) {
  {
    Card card(refusing(CALL_OPEN, 1, EACCES));
    errno = 0;
    EXPECT_EQ(card.open("/dev/tav0", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(card.open_descriptors(), 0u);
    EXPECT_GE(card.open("/dev/tav0", O_RDWR), 0);
  }
  {
    Card card(refusing(CALL_MAP, 1, ENOMEM));
    const int fd = card.open("/dev/tav0", O_RDWR);
    errno = 0;
    EXPECT_EQ(card.map(fd, 0x80000), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(card.open_mappings(), 0u);
    EXPECT_NE(card.map(fd, 0x80000), nullptr);
  }
}

TEST(Refusals, RefusalIsCountedPerRequestNumber) {
  // The STOP_MONITORING request before it does not use up occurrence 1, so the first NOTIFY_RESET
  // is still the one refused.
  OpenCard c(unruled(refusing(REQ_NOTIFY_RESET, 1, EAGAIN)));
  c.bring_up();
  EXPECT_EQ(c.request(REQ_STOP_MONITORING), 0);
  EXPECT_EQ(c.request(REQ_NOTIFY_RESET), EAGAIN);
  EXPECT_EQ(c.request(REQ_NOTIFY_RESET), 0);
}

}  // namespace
}  // namespace tav_emulator
