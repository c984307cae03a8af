// Parsing TAV_EMULATOR values that describe a host of several cards:
// cards=N, settings prefixed by a card's index, and what may not be.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tav_emulator/requests.hpp"
#include "tav_emulator/settings.hpp"

namespace tav_emulator {
namespace {

// The environment's defaults for `count` cards (nullopt: no cards= given).
HostSettings defaults(std::optional<std::size_t> count) {
  // Matches what parse_host_settings gives with no settings: a real clock and one card when no
  // count is given, its node left at the Settings default. With a count it gives that many cards
  // at /dev/tav0, /dev/tav1 and so on.
  HostSettings host;
  host.count = count;
  Settings card;
  card.clock = ClockMode::Real;
  host.cards.assign(count.value_or(1), card);
  if (count) {
    for (std::size_t i = 0; i < *count; ++i) host.cards[i].node = "/dev/tav" + std::to_string(i);
  }
  return host;
}

TEST(HostSettingsParse, GoodValues) {
  struct Case {
    const char* text;
    std::optional<std::size_t> count;
    std::function<void(HostSettings&)> change;  // applied to the defaults
  };
  // Unprefixed settings apply to every card, and the last item to touch a field wins in text
  // order. So latency=5 after 1:latency=9 gives card 1 five microseconds, while before it card 1
  // keeps 9. Refusals accumulate per card instead, as do repeated counts, where the last one wins;
  // spaces around items are dropped.
  const std::vector<Case> cases = {
      {"1", std::nullopt, [](HostSettings&) {}},
      {"node=/dev/tav5", std::nullopt, [](HostSettings& h) { h.cards[0].node = "/dev/tav5"; }},
      {"0:latency-reads=2", std::nullopt, [](HostSettings& h) { h.cards[0].latency.reads = 2; }},
      {"report=/tmp/one.json", std::nullopt,
       [](HostSettings& h) { h.cards[0].report_path = "/tmp/one.json"; }},
      {"cards=1", 1, [](HostSettings&) {}},
      // One card counted still reports in the one-card format, from the card.
      {"cards=1,report=/tmp/one.json", 1,
       [](HostSettings& h) { h.cards[0].report_path = "/tmp/one.json"; }},
      {"cards=64", 64, [](HostSettings&) {}},
      {"cards=0x3", 3, [](HostSettings&) {}},
      {"cards=3,1:stuck-mark=0x3030", 3,
       [](HostSettings& h) {
         h.cards[1].stuck_marks = {{0x3030, std::nullopt, std::nullopt}};
       }},
      // The count may come after a setting that names a card.
      {"2:fail=open:1:EIO,cards=3", 3,
       [](HostSettings& h) {
         // The index is checked against the final count, so 2: is valid once cards=3 comes later.
         h.cards[2].refused = {{CALL_OPEN, 1, EIO}};
       }},
      {"cards=2,latency=5,1:latency=9", 2,
       [](HostSettings& h) {
         h.cards[0].latency.time = std::chrono::microseconds(5);
         h.cards[1].latency.time = std::chrono::microseconds(9);
       }},
      {"cards=2,1:latency=9,latency=5", 2,
       [](HostSettings& h) {
         h.cards[0].latency.time = std::chrono::microseconds(5);
         h.cards[1].latency.time = std::chrono::microseconds(5);
       }},
      {"cards=2,fail=attach:1:EIO,0:fail=set-id:1:EBUSY", 2,
       [](HostSettings& h) {
         h.cards[0].refused = {{REQ_ATTACH, 1, EIO}, {REQ_SET_ID, 1, EBUSY}};
         h.cards[1].refused = {{REQ_ATTACH, 1, EIO}};
       }},
      {"cards=2,virtual-clock,rules=off", 2,
       [](HostSettings& h) {
         for (Settings& s : h.cards) {
           s.clock = ClockMode::Virtual;
           s.check_rules = false;
         }
       }},
      {"cards=2,report=/tmp/all.json,1:report=/tmp/one.json", 2,
       [](HostSettings& h) {
         // With a count above one, an unprefixed report path is the host's, while 1:report= sets
         // card 1's own path.
         h.report_path = "/tmp/all.json";
         h.cards[1].report_path = "/tmp/one.json";
       }},
      {"cards=4,cards=2", 2, [](HostSettings&) {}},
      {" cards=2 , 1:autoloader-busy ", 2,
       [](HostSettings& h) { h.cards[1].autoloader_busy = true; }},
  };
  for (const auto& c : cases) {
    HostSettings expected = defaults(c.count);
    c.change(expected);
    const auto parsed = parse_host_settings(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << c.text;
  }
}

TEST(HostSettingsParse, BadValuesAreRefusedNamingTheSetting) {
  struct Case {
    const char* text;
    const char* named;  // must appear in the error
  };
  // The count must be 1 to 64, and an index must be below it (3 is out for three cards, 1 for the
  // single default card). cards, node and virtual-clock are refused under an index, and node is
  // refused unprefixed once there are two cards. Errors quote the whole item, or only the setting
  // part when that is what is bad, as "latency=fast".
  const std::vector<Case> cases = {
      {"cards=0", "\"cards=0\""},
      {"cards=65", "\"cards=65\""},
      {"cards=", "\"cards=\""},
      {"cards=two", "\"cards=two\""},
      {"cards=2,cards=0", "\"cards=0\""},
      {"cards=3,3:stuck-mark=0x3030",
       "\"3:stuck-mark=0x3030\" names card 3, but there are 3 cards"},
      {"1:latency=5", "\"1:latency=5\" names card 1, but there is one card"},
      {"cards=2,99999999999999999999999:rules=off", "\"99999999999999999999999:rules=off\""},
      {"cards=2,0:cards=2", "\"0:cards=2\""},
      {"cards=2,1:node=/dev/tav7", "\"1:node=/dev/tav7\""},
      {"cards=2,1:virtual-clock", "\"1:virtual-clock\""},
      {"cards=2,node=/dev/tav7", "\"node=/dev/tav7\""},
      {"cards=2,1:latency=fast", "\"latency=fast\""},
      {"cards=2,1:bogus", "\"bogus\""},
      {"cards=2,report=", "\"report=\""},
      {"cards=2,1:", "\"\""},
      {"cards=2,,1:rules=off", "empty emulator setting"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_host_settings(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().find(c.named), std::string::npos) << c.text << ": " << parsed.error();
  }
}

// parse_settings reads a single card: it refuses a cards= count, quoting the whole value in the
// error, but accepts and applies an index 0 prefix.
TEST(HostSettingsParse, OneCardParserRefusesAHost) {
  // Nothing half-applied: a host where one card is expected is an error.
  const auto parsed = parse_settings("cards=2,rules=off");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find("cards=2,rules=off"), std::string::npos) << parsed.error();
  const auto one = parse_settings("0:rules=off");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_FALSE(one->check_rules);
}

}  // namespace
}  // namespace tav_emulator
