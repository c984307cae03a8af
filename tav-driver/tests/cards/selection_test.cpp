// Which cards a process sees (TAV_VISIBLE_DEVICES) and what a tool's
// selection names among them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tav_driver/cards.hpp"
#include "tav_emulator/card.hpp"

namespace tav_driver {
namespace {

// Checks how TAV_VISIBLE_DEVICES narrows a host's cards, and how a tool's selections then resolve
// among the visible ones. select_visible takes the host list and the optional variable text, and
// returns either the visible cards or an error string. resolve_selections takes a platform, a
// VisibleCards and selection strings, and returns the named cards. HOST is the host list both use.
// A card's position is its host index, and node numbers do not follow it (index 2 is /dev/tav0),
// so a result shows whether an index or a node picked a card.
const std::vector<CardEntry> HOST = {
    {"0000:3b:00.0", "/dev/tav1", false, std::nullopt},
    {"0000:5e:00.0", "/dev/tav3", false, std::nullopt},
    {"0000:af:00.0", "/dev/tav0", false, std::nullopt},
    {"node-tav2", "/dev/tav2", false, std::nullopt},
};

// Reduces cards to their identities so whole results compare with EXPECT_EQ and print readably on
// failure.
std::vector<std::string> identities(const std::vector<CardEntry>& cards) {
  std::vector<std::string> out;
  for (const auto& card : cards) out.push_back(card.identity);
  return out;
}

// An unset variable shows every card, but an empty or blank one shows none rather than failing.
// Entries may be indices or identities, and spaces around them are dropped. The result follows the
// listed order, so "3,0" gives node-tav2 before 0000:3b:00.0.
TEST(VisibleDevices, NarrowsAndRenumbersInTheOrderListed) {
  struct Case {
    std::optional<std::string> list;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"0000:3b:00.0", "0000:5e:00.0", "0000:af:00.0", "node-tav2"}},
      {"", {}},
      {" ", {}},
      {"2", {"0000:af:00.0"}},
      {"3,0", {"node-tav2", "0000:3b:00.0"}},
      {"0000:af:00.0,1", {"0000:af:00.0", "0000:5e:00.0"}},
      {" 1 , node-tav2 ", {"0000:5e:00.0", "node-tav2"}},
  };
  for (const Case& c : cases) {
    const auto seen = select_visible(HOST, c.list);
    // ASSERT rather than EXPECT, so a failed case stops before *seen is read on the next line.
    ASSERT_TRUE(seen.has_value()) << c.list.value_or("(unset)") << ": " << seen.error();
    EXPECT_EQ(identities(*seen), c.seen) << c.list.value_or("(unset)");
  }
}

// Indices are plain decimals in range, so "-1", "0x1" and "4" all fail; the four cards have
// indices 0 to 3. The trailing comma in "1," leaves an empty entry, which fails, unlike a wholly
// empty list. A repeat is caught across forms: "0,0000:3b:00.0" names host card 0 twice.
TEST(VisibleDevices, AnEntryThatNamesNoCardOrOneCardTwiceIsAnErrorNamingIt) {
  struct Case {
    std::string list;
    std::string names;  // what the error must quote
  };
  const std::vector<Case> cases = {
      {"4", "\"4\" names no card"},
      {"1,7", "\"7\" names no card"},
      {"0000:00:00.0", "\"0000:00:00.0\" names no card"},
      {"1,", "\"\" names no card"},
      {"-1", "\"-1\" names no card"},
      {"0x1", "\"0x1\" names no card"},
      {"1,1", "\"1\" names card 0000:5e:00.0 a second time"},
      {"0,0000:3b:00.0", "\"0000:3b:00.0\" names card 0000:3b:00.0 a second time"},
  };
  for (const Case& c : cases) {
    const auto seen = select_visible(HOST, c.list);
    ASSERT_FALSE(seen.has_value()) << c.list;
    EXPECT_NE(seen.error().find(c.names), std::string::npos) << seen.error();
    // Every error also names the variable, so the message points at the setting to change.
    EXPECT_NE(seen.error().find("TAV_VISIBLE_DEVICES"), std::string::npos) << seen.error();
  }
}

// visible narrows to HOST[2] then HOST[0], so its index 1 is 0000:3b:00.0, and a node path
// resolves only if its card is visible (/dev/tav1 does, /dev/tav3 does not). everything is
// unnarrowed, so no selection gives the card on /dev/tav0, which is host index 2. For that reason
// "/dev/tav0" together with "2" is a repeat, and an unknown node such as /dev/tav7 is named
// node-tav7.
TEST(Selection, NamesCardsByIndexIdentityAllOrNode) {
  tav_emulator::Card platform;  // serves /dev/tav0 only: a path outside it is described by name
  const VisibleCards visible{{HOST[2], HOST[0]}, true};
  const VisibleCards everything{HOST, false};
  struct Case {
    const VisibleCards* visible;
    std::vector<std::string> selections;
    std::vector<std::string> named;  // identities, or empty for an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {&visible, {"1"}, {"0000:3b:00.0"}, ""},
      {&visible, {"0000:af:00.0"}, {"0000:af:00.0"}, ""},
      {&visible, {"all"}, {"0000:af:00.0", "0000:3b:00.0"}, ""},
      {&visible, {"/dev/tav1"}, {"0000:3b:00.0"}, ""},
      {&visible, {"1", "0"}, {"0000:3b:00.0", "0000:af:00.0"}, ""},
      {&visible, {}, {"0000:af:00.0"}, ""},  // a narrowed process: its first card
      {&visible, {"2"}, {}, "device \"2\" names no visible card"},
      {&visible, {"0000:5e:00.0"}, {}, "names no visible card"},
      {&visible, {"/dev/tav3"}, {}, "not among the visible cards"},
      {&visible, {"0", "all"}, {}, "a second time"},
      {&everything, {"/dev/tav7"}, {"node-tav7"}, ""},  // unnarrowed: any node opens as given
      {&everything, {}, {"0000:af:00.0"}, ""},          // unnarrowed: /dev/tav0, as ever
      {&everything, {"/dev/tav0", "2"}, {}, "a second time"},
  };
  for (const Case& c : cases) {
    const auto named = resolve_selections(platform, *c.visible, c.selections);
    const std::string what = c.selections.empty() ? "(none)" : c.selections.front();
    // An empty expected list marks a case that must fail with an error containing c.error.
    if (c.named.empty()) {
      ASSERT_FALSE(named.has_value()) << what;
      EXPECT_NE(named.error().find(c.error), std::string::npos) << named.error();
    } else {
      ASSERT_TRUE(named.has_value()) << what << ": " << named.error();
      EXPECT_EQ(identities(*named), c.named) << what;
    }
  }
  // A narrowed process with no visible cards has nothing to default to and nothing to expand "all"
  // into, so both forms fail.
  const VisibleCards none{{}, true};
  EXPECT_FALSE(resolve_selections(platform, none, {}).has_value());
  EXPECT_FALSE(resolve_selection(platform, none, "all").has_value());
}

}  // namespace
}  // namespace tav_driver
