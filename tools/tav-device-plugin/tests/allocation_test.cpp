// Allocations and preferred allocations on a board of cards with bus
// addresses and NUMA nodes: what a container is given, and which cards the
// plugin would rather hand out.
#include "allocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav_device_plugin {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The card's identity is the bus address. entry.node carries a "/host" prefix, while host_path
// keeps the bare node. An unhealthy card is made by clearing present.
DeviceState card(std::string id, std::string node, std::optional<std::int64_t> numa,
                 bool healthy = true) {
  DeviceState state;
  state.card.entry.identity = std::move(id);
  state.card.entry.node = "/host" + node;
  state.card.host_path = std::move(node);
  state.card.numa_node = numa;
  if (!healthy) state.present = false;
  return state;
}

// Four cards in the host's order; node numbers do not follow bus order.
const std::vector<DeviceState> BOARD = {
    card("0000:3b:00.0", "/dev/tav2", 0), card("0000:3c:00.0", "/dev/tav0", 0),
    card("0000:af:00.0", "/dev/tav3", 1), card("0000:b0:00.0", "/dev/tav1", 1),
    card("0000:d8:00.0", "/dev/tav4", 1, false)};

// Asked for b0 and then 3c, the result comes back in the board's order: 3c (/dev/tav0) before b0
// (/dev/tav1). TAV_VISIBLE_DEVICES lists the IDs comma-separated in that same order.
TEST(Allocate, TwoCardsGetTheirNodesAndAreNumberedInTheHostsOrder) {
  const std::vector<std::string> ids = {"0000:b0:00.0", "0000:3c:00.0"};
  auto allocation = allocate_container(BOARD, ids, std::nullopt);
  ASSERT_TRUE(allocation.has_value()) << allocation.error();
  // The container path equals host_path, and the "/host" prefix of entry.node does not appear in
  // what is handed out.
  EXPECT_THAT(allocation->devices, ElementsAreArray({DeviceNode{"/dev/tav0", "/dev/tav0", "rw"},
                                                     DeviceNode{"/dev/tav1", "/dev/tav1", "rw"}}));
  EXPECT_THAT(allocation->environment,
              ElementsAreArray({Pair("TAV_VISIBLE_DEVICES", "0000:3c:00.0,0000:b0:00.0")}));
}

// Emulated entries get no device nodes, and the emulator string is passed through unchanged as
// TAV_EMULATOR. Asked for 02 and then 00, the IDs come back as 00,02.
TEST(Allocate, EmulatedCardsGetNoNodesAndTheEmulatorSettings) {
  std::vector<DeviceState> board;
  for (const char* id : {"emulated-00", "emulated-01", "emulated-02"}) {
    DeviceState state;
    state.card.entry = {id, "/dev/tav0", true, std::nullopt};
    board.push_back(state);
  }
  const std::vector<std::string> ids = {"emulated-02", "emulated-00"};
  auto allocation = allocate_container(board, ids, "cards=3,1:stuck-mark=0x3030");
  ASSERT_TRUE(allocation.has_value()) << allocation.error();
  EXPECT_TRUE(allocation->devices.empty());
  EXPECT_THAT(allocation->environment,
              UnorderedElementsAre(Pair("TAV_VISIBLE_DEVICES", "emulated-00,emulated-02"),
                                   Pair("TAV_EMULATOR", "cards=3,1:stuck-mark=0x3030")));
}

// Each case is refused with an exact message. In the first case a valid 3b comes before the
// unknown 99, showing that one bad ID fails the whole container; an empty ID counts as unknown.
TEST(Allocate, RefusesWhatItCannotHandOut) {
  const struct {
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {{"0000:3b:00.0", "0000:99:00.0"}, "unknown device ID \"0000:99:00.0\""},
      {{"0000:d8:00.0"}, "device 0000:d8:00.0 is unhealthy"},
      {{"0000:3b:00.0", "0000:3b:00.0"}, "device 0000:3b:00.0 is asked for twice"},
      {{""}, "unknown device ID \"\""},
  };
  for (const auto& c : cases) {
    auto allocation = allocate_container(BOARD, c.ids, std::nullopt);
    ASSERT_FALSE(allocation.has_value()) << c.error;
    EXPECT_EQ(allocation.error(), c.error);
  }
}

// On the board, 3b and 3c sit on NUMA node 0, while af, b0 and the unhealthy d8 sit on node 1.
// With all four healthy cards available and size 2, node 0 wins because it comes first. With 3b,
// af and b0 and size 3, no node holds three, so all are taken.
TEST(PreferredAllocation, OneNumaNodeFirstThenNeighbours) {
  const struct {
    std::string name;
    std::vector<std::string> available;
    std::vector<std::string> must;
    std::size_t size;
    std::vector<std::string> chosen;
  } cases[] = {
      {"two on one NUMA node, not across",
       {"0000:3c:00.0", "0000:af:00.0", "0000:b0:00.0"},
       {},
       2,
       {"0000:af:00.0", "0000:b0:00.0"}},
      {"neighbours on the node of the card that must be in",
       {"0000:3b:00.0", "0000:3c:00.0", "0000:af:00.0", "0000:b0:00.0"},
       {"0000:b0:00.0"},
       2,
       {"0000:af:00.0", "0000:b0:00.0"}},
      {"the first pair when both nodes would do",
       {"0000:3b:00.0", "0000:3c:00.0", "0000:af:00.0", "0000:b0:00.0"},
       {},
       2,
       {"0000:3b:00.0", "0000:3c:00.0"}},
      {"across nodes only when one cannot hold them",
       {"0000:3b:00.0", "0000:af:00.0", "0000:b0:00.0"},
       {},
       3,
       {"0000:3b:00.0", "0000:af:00.0", "0000:b0:00.0"}},
      {"unknown IDs are passed over",
       {"0000:99:00.0", "0000:af:00.0", "0000:b0:00.0"},
       {},
       2,
       {"0000:af:00.0", "0000:b0:00.0"}},
      {"fewer available than asked: all of them", {"0000:3c:00.0"}, {}, 2, {"0000:3c:00.0"}},
      {"only what must be in",
       {"0000:3b:00.0", "0000:3c:00.0"},
       {"0000:3c:00.0"},
       1,
       {"0000:3c:00.0"}},
  };
  // Results are compared as ordered vectors, so the order preferred_allocation returns is checked
  // too.
  for (const auto& c : cases) {
    EXPECT_EQ(preferred_allocation(BOARD, c.available, c.must, c.size), c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace tav_device_plugin
