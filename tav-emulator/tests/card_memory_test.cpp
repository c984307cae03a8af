// The card's access to host memory, only through attached slots.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card_fixture.hpp"

namespace tav_emulator {
namespace {

using testing::address_of;
using testing::OpenCard;

// Brought up, then the 80-byte host array attached as slot 2 with size 64. iota makes each byte
// equal its index, so a read shows which byte it reached.
struct AttachedCard : OpenCard {
  AttachedCard() {
    bring_up();
    std::iota(host.begin(), host.end(), std::uint8_t{0});
    (void)attach(2, 64, address_of(host.data()));
  }
  std::array<std::uint8_t, 80> host{};  // 16 bytes past the slot stay out of reach
};

TEST(CardMemory, ReadsAndWritesWithinASlot) {
  AttachedCard c;
  std::array<std::byte, 4> bytes{};
  // Offset 60 plus length 4 is exactly the slot's 64-byte end, so this is the last in-bounds read,
  // giving bytes 60 through 63.
  ASSERT_TRUE(c.card.read_host(2, 60, bytes));
  EXPECT_EQ(bytes[0], std::byte{60});
  EXPECT_EQ(bytes[3], std::byte{63});
  const std::array<std::byte, 2> out{std::byte{0xAA}, std::byte{0xBB}};
  ASSERT_TRUE(c.card.write_host(2, 0, out));
  EXPECT_EQ(c.host[0], 0xAA);
  EXPECT_EQ(c.host[1], 0xBB);
  // A zero-length access starting exactly at the end is in bounds and must not fault.
  ASSERT_TRUE(c.card.read_host(2, 64, std::span<std::byte>()));  // empty, at the end
  EXPECT_FALSE(c.card.faulted());
}

// reason_part is a piece of text the card's fault reason must contain for this case.
struct OutsideCase {
  const char* name;
  std::uint32_t slot;
  std::uint64_t offset;
  std::size_t length;
  const char* reason_part;
};

// Slot 3 was never attached. 61+4 is 65, past 64. Offset 65 is out even with length 0. In the last
// case the sum of offset and length wraps to 1 in 64-bit arithmetic, so this case passes only if
// the bound check does not rest on that sum alone.
std::vector<OutsideCase> outside_cases() {
  return {
      {"unattached slot", 3, 0, 4, "unattached slot 3"},
      {"runs past the end", 2, 61, 4, "outside slot 2"},
      {"starts past the end", 2, 65, 0, "outside slot 2"},
      {"offset wraps", 2, ~std::uint64_t{0}, 2, "outside slot 2"},
  };
}

// Every case runs as both a read and a write, each on a fresh card, so each fault reason is
// checked on its own.
TEST(CardMemory, AccessOutsideAttachedSlotsFaultsAndTouchesNothing) {
  const std::vector<OutsideCase> cases = outside_cases();
  for (const auto& k : cases) {
    for (bool write : {false, true}) {
      AttachedCard c;
      const auto before = c.host;
      // Filled with 0x55 so that any write which reached host memory would show in the comparison
      // with `before`.
      std::vector<std::byte> bytes(k.length, std::byte{0x55});
      const bool ok = write ? c.card.write_host(k.slot, k.offset, bytes)
                            : c.card.read_host(k.slot, k.offset, bytes);
      EXPECT_FALSE(ok) << k.name;
      EXPECT_EQ(c.host, before) << k.name;
      EXPECT_NE(c.card.fault_reason().find(k.reason_part), std::string::npos)
          << k.name << ": " << c.card.fault_reason();
      // The reason must also name the direction of the refused access.
      EXPECT_NE(c.card.fault_reason().find(write ? "write" : "read"), std::string::npos);
    }
  }
}

// view_host hands back a span over host memory itself, not a copy: the test checks the pointer and
// that a later host write shows through.
TEST(CardMemory, ViewsHostMemoryInPlaceWithinASlot) {
  AttachedCard c;
  const std::optional<std::span<const std::byte>> view = c.card.view_host(2, 60, 4);
  ASSERT_TRUE(view);
  EXPECT_EQ(static_cast<const void*>(view->data()), c.host.data() + 60);
  EXPECT_EQ(view->size(), 4u);
  // In place: what the host writes next is what the view shows.
  c.host[61] = 0xEE;
  EXPECT_EQ((*view)[1], std::byte{0xEE});
  EXPECT_TRUE(c.card.view_host(2, 64, 0));  // empty, at the end
  EXPECT_FALSE(c.card.faulted());
}

TEST(CardMemory, EditsHostMemoryInPlaceWithinASlot) {
  AttachedCard c;
  const std::optional<std::span<std::byte>> edit = c.card.edit_host(2, 60, 4);
  ASSERT_TRUE(edit);
  EXPECT_EQ(static_cast<void*>(edit->data()), c.host.data() + 60);
  EXPECT_EQ(edit->size(), 4u);
  (*edit)[3] = std::byte{0xAB};
  EXPECT_EQ(c.host[63], 0xAB);
  EXPECT_TRUE(c.card.edit_host(2, 64, 0));  // empty, at the end
  EXPECT_FALSE(c.card.faulted());
}

// A view is judged like a read and an edit like a write, over the same out-of-bounds cases.
TEST(CardMemory, ViewOrEditOutsideAttachedSlotsFaultsLikeAReadOrWrite) {
  for (const OutsideCase& k : outside_cases()) {
    for (bool write : {false, true}) {
      AttachedCard c;
      const bool given = write ? c.card.edit_host(k.slot, k.offset, k.length).has_value()
                               : c.card.view_host(k.slot, k.offset, k.length).has_value();
      EXPECT_FALSE(given) << k.name;
      EXPECT_NE(c.card.fault_reason().find(k.reason_part), std::string::npos)
          << k.name << ": " << c.card.fault_reason();
      EXPECT_NE(c.card.fault_reason().find(write ? "write" : "read"), std::string::npos);
    }
  }
}

TEST(CardMemory, DetachedSlotIsOutOfReach) {
  AttachedCard c;
  // The slot index is passed as the request argument; after detaching, slot 2 must fault like an
  // unattached slot.
  ASSERT_EQ(c.request(REQ_DETACH_BUFFER, 2), 0);
  std::array<std::byte, 1> bytes{};
  EXPECT_FALSE(c.card.read_host(2, 0, bytes));
  EXPECT_TRUE(c.card.faulted());
}

}  // namespace
}  // namespace tav_emulator
