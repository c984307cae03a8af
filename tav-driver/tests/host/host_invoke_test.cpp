// Whole-call invocations against the emulated card: predicted outputs,
// poison, the command word, the extra acknowledgement, refusals, wrapped
// timeouts, and pages the card cannot reach.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_card.hpp"
#include "host_trace.hpp"
#include "tav_log/log.hpp"

namespace tav_driver::testing {
namespace {

using tav_emulator::predict_host_output;
using tav_package::HostExchange;
using Bytes = std::vector<std::uint8_t>;

// Whole invocations run through a HostSession against an emulated HostCard, and each test checks
// the result against predict_host_output, the card's register trace, captured log events or the
// session's storage arena. Invoking builds the card, keeps a copy of the exchange and learns a
// session from a card layout that may differ from the session's exchange, so some cases can make
// the host and the card disagree. The session must be started or attached before invoking, except
// when the exchange has no attach order. Refusals, timeouts and card faults are each checked to
// leave the session usable. call_named returns the first call with the given name and throws
// logic_error when none matches.
const tav_package::HostCall& call_named(const HostExchange& exchange, const std::string& name) {
  for (const auto& call : exchange.calls) {
    if (call.name == name) return call;
  }
  throw std::logic_error("no call " + name);
}

// A card that knows `card_layout`, and a started session on `exchange`.
struct Invoking {
  // Members initialize in declaration order, so `card` exists before learnt_session reads it; when
  // `card_layout` is empty the card learns the session's own exchange.
  explicit Invoking(HostExchange exchange, tav_emulator::Settings settings = {},
                    std::optional<HostExchange> card_layout = std::nullopt)
      : card(settings),
        exchange(exchange),
        session(learnt_session(card, card_layout.value_or(exchange), exchange)) {}

  HostCard card;
  HostExchange exchange;
  // Tests assert that this holds a value before they call through it.
  std::optional<HostSession> session;
};

TEST(HostInvoke, WholeCallOutputsAreThePredictedBytes) {
  Invoking t(small_exchange());
  ASSERT_TRUE(t.session && t.session->start());
  tav_log::ScopedCapture log(tav_log::Level::Info);

  const Bytes first = bytes_from(3, 16);
  const Bytes second = bytes_from(100, 16);
  const auto& run = call_named(t.exchange, "run");
  const auto out1 = t.session->invoke("run", first);
  ASSERT_TRUE(out1) << out1.error().debug();
  // The third argument is the card's invocation number for that call, so the second "run" is
  // predicted with 2.
  EXPECT_EQ(*out1, predict_host_output(run, first, 1));
  const auto out2 = t.session->invoke("run", second);
  ASSERT_TRUE(out2) << out2.error().debug();
  EXPECT_EQ(*out2, predict_host_output(run, second, 2));
  const auto init = t.session->invoke("init", {});
  ASSERT_TRUE(init);
  // "init" is predicted with 1 even though two calls came before, because the card counts
  // invocations per call.
  EXPECT_EQ(*init, predict_host_output(call_named(t.exchange, "init"), {}, 1));
  EXPECT_EQ(t.card.model().invocations("run"), 2u);
  EXPECT_FALSE(t.card.card->faulted()) << t.card.card->fault_reason();

  // The capture begins after start(), so it holds exactly the three invocations; the first one is
  // "run" with command word 2 and 2 phases.
  const auto invoking = log.with_message("invoking host exchange call");
  ASSERT_EQ(invoking.size(), 3u);
  EXPECT_EQ(invoking[0].field("call")->text, "run");
  EXPECT_EQ(invoking[0].field("call")->kind, tav_log::Field::Kind::Text);
  EXPECT_EQ(invoking[0].field("command")->number, 2u);
  EXPECT_EQ(invoking[0].field("phases")->number, 2u);
  const auto completed = log.with_message("host exchange call completed");
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[2].field("call")->text, "init");
  // The third completed event is "init", which returns 4 output bytes.
  EXPECT_EQ(completed[2].field("output_bytes")->number, 4u);
}

TEST(HostInvoke, UnwrittenOutputAreasReadPoisonAndGapsReadZero) {
  HostExchange exchange = small_exchange();
  // Output positions 4..7 belong to no slice.
  exchange.calls.push_back(
      make_call("gap", 4, 2, {}, {}, {slice(1, 2048, 0, 4), slice(1, 2056, 8, 4)}, {2}));
  // "idle" has zero phases but a 6-byte output slice, so the host reads back an area that nothing
  // wrote.
  exchange.calls.push_back(make_call("idle", 5, 0, {}, {}, {slice(1, 3000, 0, 6)}, {1}));
  Invoking t(exchange);
  ASSERT_TRUE(t.session && t.session->attach());

  const auto gap = t.session->invoke("gap", {});
  ASSERT_TRUE(gap);
  const Bytes expected_gap = predict_host_output(call_named(exchange, "gap"), {}, 1);
  EXPECT_EQ(*gap, expected_gap);
  // The prediction itself holds zeros at positions 4..7, so matching it shows that the gap reads
  // zero rather than poison.
  EXPECT_EQ((Bytes(expected_gap.begin() + 4, expected_gap.begin() + 8)), Bytes(4, 0));

  // No phases: only the invoking event, no register access, and the card
  // never wrote the area.
  t.card.card->trace().clear();
  tav_log::ScopedCapture log(tav_log::Level::Info);
  const auto idle = t.session->invoke("idle", {});
  ASSERT_TRUE(idle);
  // With no phase run, every byte of the output is still the poison the host wrote beforehand.
  EXPECT_EQ(*idle, Bytes(6, OUTPUT_POISON));
  EXPECT_TRUE(t.card.card->trace().entries().empty());
  EXPECT_EQ(log.with_message("invoking host exchange call").size(), 1u);
}

TEST(HostInvoke, EachInvocationRewritesInputsPoisonAndCommandWord) {
  Invoking t(small_exchange());
  ASSERT_TRUE(t.session && t.session->start());
  ASSERT_TRUE(t.session->invoke("run", bytes_from(1, 16)));
  ASSERT_TRUE(t.session->invoke("init", {}));  // leaves command word 1

  const Bytes input = bytes_from(200, 16);
  // prepare stages the inputs without invoking anything, so the arena shows what an invoke would
  // hand to the card.
  ASSERT_TRUE(t.session->prepare("run", input));
  const auto arena = t.session->storage();
  const std::size_t page1 = t.session->pages().at(1).offset;
  // The 16-byte input is split over page 1: the first 10 bytes go at page offset 0 and the
  // remaining 6 at page offset 16.
  EXPECT_EQ(Bytes(arena.begin() + page1, arena.begin() + page1 + 10),
            Bytes(input.begin(), input.begin() + 10));
  EXPECT_EQ(Bytes(arena.begin() + page1 + 16, arena.begin() + page1 + 22),
            Bytes(input.begin() + 10, input.end()));
  // The card had written both output areas; they are poison again.
  EXPECT_EQ(Bytes(arena.begin() + page1 + 512, arena.begin() + page1 + 520), Bytes(8, 0xA5));
  EXPECT_EQ(Bytes(arena.begin() + page1 + 600, arena.begin() + page1 + 608), Bytes(8, 0xA5));
  // The command word sits 8 bytes into page 0 and is stored little-endian, so "run"'s command 2
  // replaces the 1 that "init" left.
  const std::size_t word = t.session->pages().at(0).offset + 8;
  EXPECT_EQ(Bytes(arena.begin() + word, arena.begin() + word + 4), (Bytes{2, 0, 0, 0}));
}

TEST(HostInvoke, OddPhaseCountsWithOutputsSendOneMoreAcknowledgement) {
  struct Case {
    const char* what;
    std::uint32_t phases;
    bool outputs;
    std::size_t acknowledgements;
  };
  // Acknowledgements are writes of 1: three phases with outputs give 3 + 1 = 4, two give 2, one
  // gives 1 + 1 = 2, and zero phases give none.
  const std::vector<Case> cases{
      {"odd with outputs", 3, true, 4},  {"odd without outputs", 3, false, 3},
      {"even with outputs", 2, true, 2}, {"one with outputs", 1, true, 2},
      {"none with outputs", 0, true, 0},
  };
  for (const Case& c : cases) {
    HostExchange exchange = small_exchange();
    exchange.calls = {make_call(
        "c", 9, c.phases, {}, {},
        c.outputs ? std::vector{slice(1, 0, 0, 4)} : std::vector<tav_package::HostSlice>{},
        c.outputs ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{})};
    Invoking t(exchange);
    ASSERT_TRUE(t.session && t.session->attach());
    t.card.card->trace().clear();
    ASSERT_TRUE(t.session->invoke("c", {})) << c.what;
    // The trace was cleared after attach, so only this call's writes are counted.
    EXPECT_EQ(writes_of(*t.card.card, HSP_SYNC_CONTROL_B, 1), c.acknowledgements) << c.what;
    EXPECT_FALSE(t.card.card->faulted()) << c.what << ": " << t.card.card->fault_reason();
    // The card must leave the call after the extra acknowledgement; otherwise a later call would
    // find it still inside this one.
    EXPECT_FALSE(t.card.model().in_call()) << c.what;
  }
}

TEST(HostInvoke, RefusalsMoveNoDataAndLeaveTheSessionUsable) {
  Invoking t(small_exchange());
  ASSERT_TRUE(t.session);
  // Not attached: refused before the name is even looked at.
  for (const char* name : {"run", "nope"}) {
    const auto refused = t.session->invoke(name, bytes_from(0, 16));
    ASSERT_FALSE(refused);
    // The unknown name "nope" gets the same error, which shows the attach check comes before the
    // name lookup.
    EXPECT_EQ(refused.error().display(), "invalid device data: host session not attached");
  }
  ASSERT_TRUE(t.session->attach());
  t.card.card->trace().clear();
  // The arena is copied after attach, so any byte the refused calls write would show up as a
  // difference.
  const Bytes arena_before(t.session->storage().begin(), t.session->storage().end());

  const auto unknown = t.session->invoke("nope", bytes_from(0, 16));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid device data: unknown host call nope");
  // Both one byte short and one byte over are refused, because "run" needs exactly 16 bytes.
  for (const std::size_t length : {15, 17}) {
    const auto wrong = t.session->invoke("run", bytes_from(0, length));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "invalid device data: run expects 16 bytes");
  }
  EXPECT_TRUE(t.card.card->trace().entries().empty());
  EXPECT_TRUE(std::equal(arena_before.begin(), arena_before.end(), t.session->storage().begin()));

  const Bytes input = bytes_from(9, 16);
  const auto ok = t.session->invoke("run", input);
  ASSERT_TRUE(ok);
  // The first successful call is predicted as invocation 1, so the refused calls never reached the
  // card's count.
  EXPECT_EQ(*ok, predict_host_output(call_named(t.exchange, "run"), input, 1));
}

// With an empty attach_order, no attach is required, so an unknown name is reported as unknown
// instead of as unattached.
TEST(HostInvoke, SessionWithoutAttachOrderIsNeverRefusedAsUnattached) {
  HostCard card;
  HostExchange exchange = small_exchange();
  exchange.attach_order.clear();
  auto session = card.session(exchange);
  ASSERT_TRUE(session);
  const auto unknown = session->invoke("nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid device data: unknown host call nope");
}

// Stops the card from clearing 0x3030 after the `nth` acknowledgement (1-based).
void stick_after_ack(HostCard& card, int nth) {
  // The counter sits in a shared_ptr because copies of the stored callback must keep one shared
  // count.
  auto count = std::make_shared<int>(0);
  tav_emulator::Card* raw = card.card.get();
  // The hook keeps a raw pointer to the card, so the card must outlive the hook or the hook must
  // be cleared first.
  card.platform->after_store = [count, nth, raw](std::uint32_t offset, std::uint32_t value) {
    // Only writes of 1 to HSP_SYNC_CONTROL_B are counted; with nth = 2 the first acknowledgement
    // completes normally and the register is forced back to 1 after the second.
    if (offset == HSP_SYNC_CONTROL_B && value == 1 && ++*count == nth) {
      raw->set_reg(HSP_SYNC_CONTROL_B, 1);
    }
  };
}

TEST(HostInvoke, TimeoutsOnTheVirtualClock) {
  const std::string stuck = "device timeout: HSP register 0x3030: expected 0, observed 1";
  struct Case {
    const char* what;
    int stuck_ack;  // 0: the register shows 1 before the call starts
    std::string error;
  };
  // "init" has 3 phases and an extra acknowledgement.
  const std::vector<Case> cases{
      {"after the first acknowledgement", 1, "device timeout: host call init phase 0/3: " + stuck},
      {"after the second acknowledgement", 2, "device timeout: host call init phase 1/3: " + stuck},
      {"after the extra acknowledgement", 4, stuck},
      {"before the first phase", 0, stuck},
  };
  // "init" sends 3 phase acknowledgements plus the extra one, so stuck_ack 4 hits the extra one,
  // whose error carries no phase prefix, like the pre-set register case.
  for (const Case& c : cases) {
    Invoking t(small_exchange());
    ASSERT_TRUE(t.session && t.session->attach());
    if (c.stuck_ack == 0) {
      t.card.card->set_reg(HSP_SYNC_CONTROL_B, 1);
    } else {
      stick_after_ack(t.card, c.stuck_ack);
    }
    const auto start = t.card.card->clock().now();
    const auto out = t.session->invoke("init", {});
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind(), DriverError::Kind::Timeout) << c.what;
    EXPECT_EQ(out.error().display(), c.error) << c.what;
    // The wait is measured on the card's virtual clock, so reaching at least 10 seconds costs no
    // real time.
    EXPECT_GE(t.card.card->clock().now() - start, std::chrono::seconds(10)) << c.what;
    // A timeout does not detach the session.
    EXPECT_TRUE(t.session->attached()) << c.what;
  }
}

TEST(HostInvoke, SessionWorksAgainAfterATimeout) {
  Invoking t(small_exchange());
  ASSERT_TRUE(t.session && t.session->attach());
  stick_after_ack(t.card, 4);  // the extra acknowledgement of "init"
  ASSERT_FALSE(t.session->invoke("init", {}));
  // Removing the hook and clearing the register lets the next call's acknowledgements complete.
  t.card.platform->after_store = nullptr;
  t.card.card->set_reg(HSP_SYNC_CONTROL_B, 0);
  const auto again = t.session->invoke("init", {});
  ASSERT_TRUE(again) << again.error().debug();
  // The timed-out call still counted on the card, so this call is predicted as invocation 2.
  EXPECT_EQ(*again, predict_host_output(call_named(t.exchange, "init"), {}, 2));
}

// The card moves data only through the slots attached at that moment and
// within each slot's size; anything else is a card fault, which the host
// sees as a timeout.
TEST(HostInvoke, TheCardCatchesPagesItCannotReach) {
  const std::string stuck = "device timeout: HSP register 0x3030: expected 0, observed 1";
  struct Case {
    const char* what;
    // bend_session changes the exchange the host uses, and bend_card changes the layout the card
    // learns, which lets the two disagree.
    void (*bend_session)(HostExchange&);
    void (*bend_card)(HostExchange&);
    std::string error;
    std::string fault;
    // The rules fault a page attached at another size than the package's
    // at once; the card's own check is what this case shows.
    bool check_rules = true;
  };
  const std::vector<Case> cases{
      {"page never attached",
       [](HostExchange& e) {
         // Page 1 is missing from the attach order, so the card faults when phase 1 of "run" needs
         // it.
         e.attach_order = {2, 0};
       },
       [](HostExchange&) {}, "device timeout: host call run phase 1/2: " + stuck,
       "host exchange: call run phase 1 needs page 1, which is not attached"},
      {"slot smaller than the card's slice",
       [](HostExchange& e) {
         // The host attaches slot 1 at only 700 bytes while the card's layout writes 8 bytes at
         // offset 800.
         e.pages[1].size = 700;
         e.calls.erase(e.calls.begin() + 1);  // "init" lives beyond 700
       },
       [](HostExchange& e) { e.calls[0].outputs[1].page_offset = 800; },
       "device timeout: host call run phase 1/2: " + stuck,
       "card write of 8 bytes at offset 800 outside slot 1 of 700 bytes", false},
      {"command word the card does not know", [](HostExchange& e) { e.calls[0].command = 99; },
       [](HostExchange&) {}, "device timeout: host call run phase 0/2: " + stuck,
       "host exchange: unknown command word 0x63"},
      {"command page not attached",
       [](HostExchange& e) {
         // Page 0 holds the command word, so leaving it unattached faults the card before phase 0
         // completes.
         e.attach_order = {2, 1};
       },
       [](HostExchange&) {}, "device timeout: host call run phase 0/2: " + stuck,
       "host exchange: command page 0 is not attached"},
  };
  for (const Case& c : cases) {
    HostExchange session_exchange = small_exchange();
    HostExchange card_layout = small_exchange();
    c.bend_session(session_exchange);
    c.bend_card(card_layout);
    tav_emulator::Settings settings;
    // Only the smaller-slot case turns the rules off, so that the card's own bounds check produces
    // the fault.
    settings.check_rules = c.check_rules;
    Invoking t(session_exchange, settings, card_layout);
    ASSERT_TRUE(t.session && t.session->attach()) << c.what;
    const auto out = t.session->invoke("run", bytes_from(0, 16));
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().display(), c.error) << c.what;
    EXPECT_EQ(t.card.card->fault_reason(), c.fault) << c.what;
  }
}

TEST(HostInvoke, AfterStartAndTwoReattachmentsTheCardReachesOnlyTheNewAttachments) {
  Invoking t(small_exchange());
  ASSERT_TRUE(t.session);
  ASSERT_TRUE(t.session->start());
  ASSERT_TRUE(t.session->attach());
  ASSERT_TRUE(t.session->attach());

  // Exactly the session's pages are attached, at their places in the arena.
  const auto& attachments = t.card.card->attachments();
  // After start and two more attaches, exactly the pages in attach_order are attached, so earlier
  // attachments did not pile up.
  ASSERT_EQ(attachments.size(), t.exchange.attach_order.size());
  const auto base = reinterpret_cast<std::uintptr_t>(t.session->storage().data());
  for (const auto& [index, range] : t.session->pages()) {
    // Each attachment's address is the arena base plus that page's offset; e.g. page 1 at offset N
    // is reached at base + N.
    EXPECT_EQ(attachments.at(index).address, base + range.offset);
  }
  // One detach-all request comes from start and one from each of the two attaches, for 3 in total.
  EXPECT_EQ(t.card.card->trace().count_requests(tav_emulator::REQ_DETACH_ALL_BUFFERS), 3u);

  const Bytes input = bytes_from(77, 16);
  const auto init = t.session->invoke("init", {});
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, predict_host_output(call_named(t.exchange, "init"), {}, 1));
  for (std::uint32_t n = 1; n <= 2; ++n) {
    const auto run = t.session->invoke("run", input);
    ASSERT_TRUE(run) << run.error().debug();
    EXPECT_EQ(*run, predict_host_output(call_named(t.exchange, "run"), input, n));
  }
  EXPECT_FALSE(t.card.card->faulted()) << t.card.card->fault_reason();
}

}  // namespace
}  // namespace tav_driver::testing
