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

// One row of the single-card table: every row is run twice, once with --json appended and once for
// the table, against the same TAV_EMULATOR setting.
struct CheckCase {
  std::string name;
  std::string emulator;  // TAV_EMULATOR
  std::vector<std::string> args;
  // The expected exit status of tavctl, checked identically for both the JSON run and the table
  // run.
  int exit_status;
  std::string status;
  std::string reason;  // the start of it; empty: null
};

// Each emulator setting gives exactly one emulated card, so the JSON must hold one card at index
// 0, emulated-00 on /dev/tav0, with no holder; only the start of the reason is pinned with
// StartsWith, so a case fixes the step that saw the fault rather than its full wording.
TEST(Checks, EachFaultFailsItsCheckWithTheStepThatSawIt) {
  const std::vector<CheckCase> cases = {
      {"health", "virtual-clock", {"health"}, 0, "passed", ""},
      {"quick validation", "virtual-clock", {"validate"}, 0, "passed", ""},
      {"full validation", "virtual-clock", {"validate", "--level", "full", "0"}, 0, "passed", ""},
      {"an open refused",
       "virtual-clock,fail=open:1:EIO",
       {"health"},
       1,
       "failed",
       "bring-up and configuration: "},
      {"an ICU that does not answer the reset",
       "virtual-clock,mailbox=0",
       {"health", "all"},
       1,
       "failed",
       "bring-up and configuration: "},
      // Bring-up waits on no mark of the exchange register: health passes.
      {"exchange marks never answered, health",
       "virtual-clock,stuck-mark=0x3030",
       {"health"},
       0,
       "passed",
       ""},
      {"exchange marks never answered",
       "virtual-clock,stuck-mark=0x3030",
       {"validate"},
       1,
       "failed",
       "session start: device timeout: HSP register 0x3030"},
      {"load marks never answered",
       "virtual-clock,stuck-mark=0x302c",
       {"validate"},
       1,
       "failed",
       "load of 64 tiles: "},
      // Mark 32 ends the 32nd loader batch: only the 2048-tile load asks for it.
      {"a mark only the full load reaches, quick",
       "virtual-clock,stuck-mark=0x302c:32",
       {"validate"},
       0,
       "passed",
       ""},
      {"a mark only the full load reaches",
       "virtual-clock,stuck-mark=0x302c:32",
       {"validate", "--level", "full"},
       1,
       "failed",
       "load of 2048 tiles: "},
      {"an autoloader that stays busy",
       "virtual-clock,autoloader-busy",
       {"validate"},
       1,
       "failed",
       "load of 64 tiles: "},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The immediately invoked lambda appends --json to a copy of c.args, leaving c.args itself
    // plain for the table run below.
    const ProcessResult json = run_tavctl(
        [&] {
          auto args = c.args;
          args.push_back("--json");
          return args;
        }(),
        {{"TAV_EMULATOR", c.emulator}});
    // EXPECT rather than ASSERT: a wrong exit status still lets the document's contents be
    // checked, and standard error is printed with the failure.
    EXPECT_EQ(json.exit_status, c.exit_status) << json.err;
    const nlohmann::ordered_json doc = document(json);
    // These ASSERTs end the case before doc["cards"][0] is read from a missing or empty array.
    ASSERT_TRUE(doc.contains("cards")) << json.out;
    ASSERT_EQ(doc["cards"].size(), 1u) << json.out;
    const nlohmann::ordered_json& card = doc["cards"][0];
    EXPECT_EQ(card["index"], 0);
    EXPECT_EQ(card["identity"], "emulated-00");
    EXPECT_EQ(card["node"], "/dev/tav0");
    EXPECT_EQ(card["emulated"], true);
    EXPECT_EQ(card["holder"], nullptr);
    EXPECT_EQ(card["status"], c.status);
    // An empty expected reason means the JSON field must be null, not an empty string.
    if (c.reason.empty()) {
      EXPECT_EQ(card["reason"], nullptr);
    } else {
      ASSERT_TRUE(card["reason"].is_string()) << card.dump();
      EXPECT_THAT(card["reason"].get<std::string>(), StartsWith(c.reason));
    }
    // Only the type of seconds is checked, since the time a check takes is not fixed.
    EXPECT_TRUE(card["seconds"].is_number()) << card.dump();

    // The table says the same in its row.
    const ProcessResult table = run_tavctl(c.args, {{"TAV_EMULATOR", c.emulator}});
    EXPECT_EQ(table.exit_status, c.exit_status) << table.err;
    // Exactly a header row and one card row; the card row's columns are pinned by the fixed
    // spacing in the prefix below, followed by the status.
    const auto rows = reattach_test::lines(table.out);
    ASSERT_EQ(rows.size(), 2u) << table.out;
    EXPECT_THAT(rows[0], StartsWith("INDEX  IDENTITY"));
    EXPECT_THAT(rows[1], StartsWith("0      emulated-00  /dev/tav0  yes       " + c.status));
    // When there is a reason, it only has to appear somewhere in the table row, not at a set
    // column.
    if (!c.reason.empty()) {
      EXPECT_THAT(rows[1], HasSubstr(c.reason));
    }
  }
}

// The JSON's status and reason of each card, in order.
std::vector<std::pair<std::string, std::string>> outcomes(const nlohmann::ordered_json& doc) {
  // Pairs each card's status with its reason cut at the first colon, e.g. "session start: device
  // timeout: HSP register 0x3030" becomes "session start"; a null reason becomes "".
  std::vector<std::pair<std::string, std::string>> found;
  for (const nlohmann::ordered_json& card : doc["cards"]) {
    const std::string reason = card["reason"].is_string() ? card["reason"].get<std::string>() : "";
    found.emplace_back(card["status"].get<std::string>(), reason.substr(0, reason.find(':')));
  }
  return found;
}

// Each card as identity@index@node, with "-" for a null index; e.g. under TAV_VISIBLE_DEVICES
// "2,emulated-01" the first card reads "emulated-02@0@/dev/tav2".
std::vector<std::string> identities(const nlohmann::ordered_json& doc) {
  std::vector<std::string> found;
  for (const nlohmann::ordered_json& card : doc["cards"]) {
    found.push_back(card["identity"].get<std::string>() + "@" +
                    (card["index"].is_null() ? "-" : card["index"].dump()) + "@" +
                    card["node"].get<std::string>());
  }
  return found;
}

// Three emulated cards with a fault on one: only that card fails, the others pass, and naming
// cards by index, identity or node selects which are checked and in what order ("2", "emulated-00"
// yields emulated-02 first).
TEST(Checks, OneFaultedCardOfSeveralFailsAloneAndTheJsonSaysWhich) {
  using Outcome = std::pair<std::string, std::string>;
  const Outcome passed{"passed", ""};
  const struct {
    std::string name;
    std::string emulator;
    std::vector<std::string> args;
    // Extra variables for the run; TAV_EMULATOR is added to this set afterwards.
    Environment environment;
    int exit_status;
    std::vector<std::string> cards;  // identity@index@node
    std::vector<Outcome> outcomes;   // status and the reason's first words
  } cases[] = {
      {"every card, the middle one's exchange marks stuck",
       "cards=3,1:stuck-mark=0x3030",
       {"validate"},
       {},
       1,
       {"emulated-00@0@/dev/tav0", "emulated-01@1@/dev/tav1", "emulated-02@2@/dev/tav2"},
       {passed, {"failed", "session start"}, passed}},
      {"the healthy ones named",
       "cards=3,1:stuck-mark=0x3030",
       {"validate", "2", "emulated-00"},
       {},
       0,
       {"emulated-02@2@/dev/tav2", "emulated-00@0@/dev/tav0"},
       {passed, passed}},
      {"the faulted one by its node",
       "cards=3,1:stuck-mark=0x3030",
       {"validate", "/dev/tav1"},
       {},
       1,
       {"emulated-01@1@/dev/tav1"},
       {{"failed", "session start"}}},
      {"health does not start a session",
       "cards=3,1:stuck-mark=0x3030",
       {"health"},
       {},
       0,
       {"emulated-00@0@/dev/tav0", "emulated-01@1@/dev/tav1", "emulated-02@2@/dev/tav2"},
       {passed, passed, passed}},
      {"the last card refuses its open",
       "cards=3,2:fail=open:1:EIO",
       {"health", "all"},
       {},
       1,
       {"emulated-00@0@/dev/tav0", "emulated-01@1@/dev/tav1", "emulated-02@2@/dev/tav2"},
       {passed, passed, {"failed", "bring-up and configuration"}}},
      {"renumbered by TAV_VISIBLE_DEVICES",
       "cards=3,1:stuck-mark=0x3030",
       {"validate"},
       {{"TAV_VISIBLE_DEVICES", "2,emulated-01"}},
       1,
       {"emulated-02@0@/dev/tav2", "emulated-01@1@/dev/tav1"},
       {passed, {"failed", "session start"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Environment environment = c.environment;
    // Every emulator string here is prefixed with virtual-clock, the same mode the single-card
    // cases use.
    environment["TAV_EMULATOR"] = "virtual-clock," + c.emulator;
    const ProcessResult result = run_tavctl(args, environment);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    const nlohmann::ordered_json doc = document(result);
    // Vectors are compared whole, so a card that is missing, extra or out of order fails the case
    // as surely as a wrong outcome.
    EXPECT_EQ(identities(doc), c.cards) << result.out;
    EXPECT_EQ(outcomes(doc), c.outcomes) << result.out;
  }
}

// list shows the visible cards without check fields, who finds no holder, and an empty visible set
// yields an empty card array with exit status 0.
TEST(Checks, ListAndWhoShowTheVisibleCardsAndNoHolderOfAnotherProcesssEmulatedCard) {
  const Environment emulated = {{"TAV_EMULATOR", "virtual-clock"}};
  const ProcessResult list = run_tavctl({"list", "--json"}, emulated);
  ASSERT_EQ(list.exit_status, 0) << list.err;
  const nlohmann::ordered_json doc = document(list);
  ASSERT_EQ(doc["cards"].size(), 1u) << list.out;
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc["cards"][0].items()) keys.push_back(key);
  // ElementsAre also fixes the key order, which ordered_json keeps as written; list output carries
  // no status, reason or seconds keys.
  EXPECT_THAT(keys, ElementsAre("index", "identity", "node", "emulated", "holder"));
  EXPECT_EQ(doc["cards"][0]["holder"], nullptr);

  const ProcessResult who = run_tavctl({"who", "--json"}, emulated);
  ASSERT_EQ(who.exit_status, 0) << who.err;
  // The emulated card is held by no process, so who reports an empty card array rather than an
  // error.
  EXPECT_EQ(document(who), nlohmann::ordered_json::parse(R"({"cards": []})"));

  // Narrowed to none: nothing listed, nothing checked, and no error.
  for (const std::string command : {"list", "health", "validate"}) {
    SCOPED_TRACE(command);
    // TAV_VISIBLE_DEVICES is set but empty here; in the runs above it is unset and the one
    // emulated card is visible.
    const ProcessResult none = run_tavctl(
        {command, "--json"}, {{"TAV_EMULATOR", "virtual-clock"}, {"TAV_VISIBLE_DEVICES", ""}});
    EXPECT_EQ(none.exit_status, 0) << none.err;
    EXPECT_EQ(document(none), nlohmann::ordered_json::parse(R"({"cards": []})"));
  }
}

}  // namespace
}  // namespace tavctl_test
