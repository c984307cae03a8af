// health and validate on emulated cards, healthy and faulted: the status
// and reason of each card in the JSON document and the table, and the exit
// status they add up to.
#include <gmock/gmock.h>

#include "tavctl_fixture.hpp"

namespace tavctl_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

struct CheckCase {
  std::string name;
  std::string emulator;  // TAV_EMULATOR
  std::vector<std::string> args;
  int exit_status;
  std::string status;
  std::string reason;  // the start of it; empty: null
};

TEST(Checks, EachFaultFailsItsCheckWithTheStepThatSawIt) {
  const std::vector<CheckCase> cases = {
      {"health", "virtual-clock", {"health"}, 0, "passed", ""},
      {"quick validation", "virtual-clock", {"validate"}, 0, "passed", ""},
      {"full validation", "virtual-clock", {"validate", "--level", "full", "0"}, 0, "passed", ""},
      {"an open refused", "virtual-clock,fail=open:1:EIO", {"health"}, 1, "failed",
       "bring-up and configuration: "},
      {"an ICU that does not answer the reset", "virtual-clock,mailbox=0", {"health", "all"}, 1,
       "failed", "bring-up and configuration: "},
      // Bring-up waits on no mark of the exchange register: health passes.
      {"exchange marks never answered, health", "virtual-clock,stuck-mark=0x3030", {"health"}, 0,
       "passed", ""},
      {"exchange marks never answered", "virtual-clock,stuck-mark=0x3030", {"validate"}, 1,
       "failed", "session start: device timeout: HSP register 0x3030"},
      {"load marks never answered", "virtual-clock,stuck-mark=0x302c", {"validate"}, 1, "failed",
       "load of 64 tiles: "},
      // Mark 32 ends the 32nd loader batch: only the 2048-tile load asks for it.
      {"a mark only the full load reaches, quick", "virtual-clock,stuck-mark=0x302c:32",
       {"validate"}, 0, "passed", ""},
      {"a mark only the full load reaches", "virtual-clock,stuck-mark=0x302c:32",
       {"validate", "--level", "full"}, 1, "failed", "load of 2048 tiles: "},
      {"an autoloader that stays busy", "virtual-clock,autoloader-busy", {"validate"}, 1, "failed",
       "load of 64 tiles: "},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult json = run_tavctl([&] {
      auto args = c.args;
      args.push_back("--json");
      return args;
    }(), {{"TAV_EMULATOR", c.emulator}});
    EXPECT_EQ(json.exit_status, c.exit_status) << json.err;
    const nlohmann::ordered_json doc = document(json);
    ASSERT_TRUE(doc.contains("cards")) << json.out;
    ASSERT_EQ(doc["cards"].size(), 1u) << json.out;
    const nlohmann::ordered_json& card = doc["cards"][0];
    EXPECT_EQ(card["index"], 0);
    EXPECT_EQ(card["identity"], "emulated-00");
    EXPECT_EQ(card["node"], "/dev/tav0");
    EXPECT_EQ(card["emulated"], true);
    EXPECT_EQ(card["holder"], nullptr);
    EXPECT_EQ(card["status"], c.status);
    if (c.reason.empty()) {
      EXPECT_EQ(card["reason"], nullptr);
    } else {
      ASSERT_TRUE(card["reason"].is_string()) << card.dump();
      EXPECT_THAT(card["reason"].get<std::string>(), StartsWith(c.reason));
    }
    EXPECT_TRUE(card["seconds"].is_number()) << card.dump();

    // The table says the same in its row.
    const ProcessResult table = run_tavctl(c.args, {{"TAV_EMULATOR", c.emulator}});
    EXPECT_EQ(table.exit_status, c.exit_status) << table.err;
    const auto rows = reattach_test::lines(table.out);
    ASSERT_EQ(rows.size(), 2u) << table.out;
    EXPECT_THAT(rows[0], StartsWith("INDEX  IDENTITY"));
    EXPECT_THAT(rows[1], StartsWith("0      emulated-00  /dev/tav0  yes       " + c.status));
    if (!c.reason.empty()) {
      EXPECT_THAT(rows[1], HasSubstr(c.reason));
    }
  }
}

TEST(Checks, ListAndWhoShowTheVisibleCardsAndNoHolderOfAnotherProcesssEmulatedCard) {
  const Environment emulated = {{"TAV_EMULATOR", "virtual-clock"}};
  const ProcessResult list = run_tavctl({"list", "--json"}, emulated);
  ASSERT_EQ(list.exit_status, 0) << list.err;
  const nlohmann::ordered_json doc = document(list);
  ASSERT_EQ(doc["cards"].size(), 1u) << list.out;
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc["cards"][0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("index", "identity", "node", "emulated", "holder"));
  EXPECT_EQ(doc["cards"][0]["holder"], nullptr);

  const ProcessResult who = run_tavctl({"who", "--json"}, emulated);
  ASSERT_EQ(who.exit_status, 0) << who.err;
  EXPECT_EQ(document(who), nlohmann::ordered_json::parse(R"({"cards": []})"));

  // Narrowed to none: nothing listed, nothing checked, and no error.
  for (const std::string command : {"list", "health", "validate"}) {
    SCOPED_TRACE(command);
    const ProcessResult none = run_tavctl(
        {command, "--json"}, {{"TAV_EMULATOR", "virtual-clock"}, {"TAV_VISIBLE_DEVICES", ""}});
    EXPECT_EQ(none.exit_status, 0) << none.err;
    EXPECT_EQ(document(none), nlohmann::ordered_json::parse(R"({"cards": []})"));
  }
}

}  // namespace
}  // namespace tavctl_test
