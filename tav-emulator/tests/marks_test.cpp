// The card's answers to HSP marks: completion at once or after a latency,
// marks it never clears, claimed registers and the faulted card's silence.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "card_fixture.hpp"

namespace tav_emulator {
namespace {

using namespace std::chrono_literals;
using testing::OpenCard;

Settings with_latency(std::uint32_t reads, std::chrono::nanoseconds time) {
  Settings settings;
  settings.latency = Latency{reads, time};
  return settings;
}

// The card's own answers, apart from the rules (which fault a mark above
// 0xFFFF and a mark made without waiting for the one before).
Settings model_only(Settings settings = {}) {
  settings.check_rules = false;
  return settings;
}

TEST(Marks, CardClearsEveryNonZeroMarkOnBothRegistersAtOnce) {
  OpenCard c(model_only());
  for (std::uint32_t reg : {HSP_SYNC_A, HSP_SYNC_B}) {
    c.store(reg, 1);
    EXPECT_EQ(c.load(reg), 0u);
    c.store(reg, 0x10000);  // low half 0: not a mark, left alone
    EXPECT_EQ(c.load(reg), 0x10000u);
  }
  // Other registers keep what the host writes.
  c.store(0x3034, 1);
  EXPECT_EQ(c.load(0x3034), 1u);
}

TEST(Marks, ReadLatencyShowsTheMarkForThatManyReads) {
  OpenCard c(with_latency(3, 0ns));
  c.store(HSP_SYNC_A, 1);
  EXPECT_TRUE(c.card.completion_pending(HSP_SYNC_A));
  EXPECT_EQ(c.card.trace().reads_of(HSP_SYNC_A).size(), 0u);
  for (int i = 0; i < 5; ++i) (void)c.load(HSP_SYNC_A);
  EXPECT_EQ(c.card.trace().reads_of(HSP_SYNC_A), (std::vector<std::uint32_t>{1, 1, 1, 0, 0}));
  EXPECT_FALSE(c.card.completion_pending(HSP_SYNC_A));
}

TEST(Marks, TimeLatencyFollowsTheVirtualClock) {
  OpenCard c(with_latency(0, 250us));
  c.store(HSP_SYNC_B, 1);
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(c.load(HSP_SYNC_B));
    c.card.sleep(100us);
  }
  // Reads at 0, 100 and 200 µs still show the mark; at 300 µs it is gone.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 1, 1, 0}));
}

TEST(Marks, StoreWhileAnAnswerIsOnItsWayFaultsTheCard) {
  OpenCard c(with_latency(2, 0ns));
  c.store(HSP_SYNC_A, 1);
  EXPECT_EQ(c.load(HSP_SYNC_A), 1u);  // the read-back; one read of latency left
  c.store(HSP_SYNC_A, 2);
  EXPECT_TRUE(c.card.faulted());
  EXPECT_EQ(c.card.fault_reason(),
            "rule mark-awaited: mark 2 on 0x302c after mark 1 there, with the register read 1 "
            "time(s) since (last 0x1) but not as 0 after its read-back");
  // The fault drops the answer; the register shows what the host stored.
  EXPECT_EQ(c.load(HSP_SYNC_A), 2u);
}

TEST(Marks, AnswerWhoseTimeHasComeIsGivenBeforeTheNextStore) {
  OpenCard c(model_only(with_latency(0, 250us)));
  c.store(HSP_SYNC_B, 1);
  EXPECT_EQ(c.load(HSP_SYNC_B), 1u);
  c.card.sleep(300us);  // due, though the host has not read it since
  c.store(HSP_SYNC_B, 1);
  EXPECT_EQ(c.load(HSP_SYNC_B), 1u);  // this mark's own answer is on its way
  c.card.sleep(300us);
  EXPECT_EQ(c.load(HSP_SYNC_B), 0u);
  EXPECT_FALSE(c.card.faulted()) << c.card.fault_reason();
}

TEST(Marks, WithoutRuleCheckingANewStoreReplacesAnAnswerStillOnItsWay) {
  Settings settings = with_latency(1, 0ns);
  settings.check_rules = false;
  OpenCard c(settings);
  c.store(HSP_SYNC_A, 1);
  c.store(HSP_SYNC_A, 0);  // the host clears it itself
  EXPECT_FALSE(c.card.completion_pending(HSP_SYNC_A));
  EXPECT_EQ(c.load(HSP_SYNC_A), 0u);
  EXPECT_EQ(c.load(HSP_SYNC_A), 0u);
  EXPECT_FALSE(c.card.faulted());
}

TEST(Marks, StuckMarkFaultsTheCardAndStaysSet) {
  struct Case {
    StuckMark stuck;
    std::uint32_t written_first;  // completed normally unless stuck for it too
    bool first_completes;
  };
  const std::vector<Case> cases = {
      {{HSP_SYNC_A, std::nullopt, std::nullopt}, 1, false},
      {{HSP_SYNC_B, std::nullopt, std::nullopt}, 1, false},
      {{HSP_SYNC_A, 2, std::nullopt}, 1, true},
      // Only the first answer to mark 2 is withheld; the first store is mark 1.
      {{HSP_SYNC_A, 2, 1}, 1, true},
  };
  for (const auto& k : cases) {
    Settings settings = model_only();
    settings.stuck_marks = {k.stuck};
    OpenCard c(settings);
    c.store(k.stuck.offset, k.written_first);
    EXPECT_EQ(c.load(k.stuck.offset) == 0, k.first_completes);
    c.store(k.stuck.offset, 2);
    EXPECT_EQ(c.load(k.stuck.offset), 2u);
    EXPECT_TRUE(c.card.faulted());
    EXPECT_NE(c.card.fault_reason().find("never cleared"), std::string::npos)
        << c.card.fault_reason();
    // A faulted card answers no further marks, on either register.
    c.store(HSP_SYNC_A ^ HSP_SYNC_B ^ k.stuck.offset, 3);
    EXPECT_EQ(c.load(HSP_SYNC_A ^ HSP_SYNC_B ^ k.stuck.offset), 3u);
  }
}

TEST(Marks, StuckOccurrenceWithholdsOnlyThatAnswerAndEveryAnswerIsListed) {
  Settings settings = model_only();
  settings.stuck_marks = {{HSP_SYNC_B, 5, 3}};
  OpenCard c(settings);
  for (int i = 0; i < 2; ++i) {
    c.store(HSP_SYNC_B, 5);
    EXPECT_EQ(c.load(HSP_SYNC_B), 0u) << "answer " << i + 1;
  }
  c.store(HSP_SYNC_A, 5);  // the same mark on the other register counts apart
  EXPECT_EQ(c.load(HSP_SYNC_A), 0u);
  EXPECT_FALSE(c.card.faulted());
  c.store(HSP_SYNC_B, 5);
  EXPECT_EQ(c.load(HSP_SYNC_B), 5u);
  EXPECT_TRUE(c.card.faulted());
  const std::vector<MarkAnswer> expected = {
      {HSP_SYNC_B, 5, 1}, {HSP_SYNC_B, 5, 2}, {HSP_SYNC_A, 5, 1}, {HSP_SYNC_B, 5, 3}};
  EXPECT_EQ(c.card.marks_answered(), expected);
  EXPECT_EQ(c.card.report()["marks_answered"][3]["occurrence"], 3);
}

// The list of answers stops at the trace's limit, but the occurrences go on
// being counted, per register and mark, past it and across alternations.
TEST(Marks, AnswersListedUpToTheTraceLimitAndOccurrencesCountedBeyond) {
  Settings settings = model_only();
  settings.trace_limit = 2;
  settings.stuck_marks = {{HSP_SYNC_B, 5, 4}};
  OpenCard c(settings);
  for (int i = 0; i < 3; ++i) {
    c.store(HSP_SYNC_B, 5);
    EXPECT_EQ(c.load(HSP_SYNC_B), 0u) << "answer " << i + 1;
    c.store(HSP_SYNC_A, 5);
    EXPECT_EQ(c.load(HSP_SYNC_A), 0u) << "answer " << i + 1;
  }
  EXPECT_FALSE(c.card.faulted());
  c.store(HSP_SYNC_B, 5);  // the fourth on 0x3030: the stuck one
  EXPECT_EQ(c.load(HSP_SYNC_B), 5u);
  EXPECT_TRUE(c.card.faulted());
  const std::vector<MarkAnswer> expected = {{HSP_SYNC_B, 5, 1}, {HSP_SYNC_A, 5, 1}};
  EXPECT_EQ(c.card.marks_answered(), expected);
  EXPECT_EQ(c.card.report()["marks_answered"].size(), 2u);
}

TEST(Marks, FaultDropsAnswersAlreadyOnTheirWay) {
  OpenCard c(with_latency(2, 0ns));
  c.store(HSP_SYNC_A, 1);
  c.card.fault("test fault");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.load(HSP_SYNC_A), 1u);
  EXPECT_EQ(c.card.fault_reason(), "test fault");
}

class ClaimsLoadMarks final : public Peripheral {
 public:
  void on_added(Card& card) override { card.claim_marks(HSP_SYNC_A); }
  void on_store(Card&, std::uint32_t offset, std::uint32_t value) override {
    if (offset == HSP_SYNC_A && value != 0) ++marks;
  }
  int marks = 0;
};

TEST(Marks, ClaimedRegisterIsLeftToItsPeripheralWhoseAnswersTakeTheLatency) {
  OpenCard c(with_latency(1, 0ns));
  auto owned = std::make_unique<ClaimsLoadMarks>();
  ClaimsLoadMarks* model = owned.get();
  c.card.add_peripheral(std::move(owned));
  c.store(HSP_SYNC_A, 1);
  EXPECT_EQ(model->marks, 1);
  EXPECT_EQ(c.load(HSP_SYNC_A), 1u);
  EXPECT_EQ(c.load(HSP_SYNC_A), 1u);  // nobody answered
  c.card.complete_mark(HSP_SYNC_A, 0);
  EXPECT_EQ(c.load(HSP_SYNC_A), 1u);  // one read of latency
  EXPECT_EQ(c.load(HSP_SYNC_A), 0u);
  // The other register is still answered by the card itself.
  c.store(HSP_SYNC_B, 1);
  EXPECT_EQ(c.load(HSP_SYNC_B), 1u);
  EXPECT_EQ(c.load(HSP_SYNC_B), 0u);
}

}  // namespace
}  // namespace tav_emulator
