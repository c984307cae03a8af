// The startup handshake and page attachment: exact request and register
// sequences, re-attachment, failures that leave the session detached, and
// the optional write delay.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host_card.hpp"
#include "host_trace.hpp"
#include "tav_emulator/requests.hpp"
#include "tav_log/log.hpp"

namespace tav_driver::testing {
namespace {

using Lines = std::vector<std::string>;

// The handshake's register traffic comes first, then a detach-all, then one 0x3044 write before
// each attach. Pages are attached in attach order 2, 0, 1 rather than by index, and the trace ends
// with a write of 1 to 0x3030 and two reads of it.
TEST(HostSessionStart, RunsTheHandshakeAndAttachesInAttachOrder) {
  HostCard card;
  auto session = card.session(small_exchange());
  ASSERT_TRUE(session);
  // The capture is limited to Info and above, so the event count below covers only the session's
  // progress messages.
  tav_log::ScopedCapture log(tav_log::Level::Info);
  ASSERT_TRUE(session->start());

  EXPECT_EQ(trace_lines(*card.card), (Lines{
                                         "W 0x3044=0x800",
                                         "W 0x302c=0x1",
                                         "R 0x302c",
                                         "R 0x3030",
                                         "detach-all-buffers",
                                         "W 0x3044=0x800",
                                         "attach-buffer 2 size=256",
                                         "W 0x3044=0x800",
                                         "attach-buffer 0 size=64",
                                         "W 0x3044=0x800",
                                         "attach-buffer 1 size=4096",
                                         "W 0x3030=0x1",
                                         "R 0x3030",
                                         "R 0x3030",
                                     }));
  // Each page is attached at its place in the arena.
  const auto& attachments = card.card->attachments();
  ASSERT_EQ(attachments.size(), 3u);
  // Attachments record absolute addresses, so each expected address is the arena's base pointer
  // plus the page offset from the layout.
  const auto base = reinterpret_cast<std::uintptr_t>(session->storage().data());
  for (const auto& [index, range] : session->pages()) {
    ASSERT_TRUE(attachments.contains(index)) << index;
    EXPECT_EQ(attachments.at(index).address, base + range.offset) << index;
    EXPECT_EQ(attachments.at(index).size, range.size) << index;
  }
  // attached_pages keeps the order in which pages were attached, not index order.
  EXPECT_EQ(session->attached_pages(), (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(card.model().startups(), 1u);

  const auto& events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "starting host exchange session");
  EXPECT_EQ(events[0].target, "tav_driver");
  // field returns null when the event lacks that field, so presence is asserted before the value
  // is read.
  ASSERT_NE(events[0].field("startup_mark"), nullptr);
  EXPECT_EQ(events[0].field("startup_mark")->number, 7u);
  EXPECT_EQ(events[1].message, "attaching host exchange pages");
  EXPECT_EQ(events[1].field("pages")->number, 3u);
  EXPECT_EQ(events[2].message, "host exchange session started");
  EXPECT_TRUE(events[2].fields.empty());
}

// When attach runs on an attached session, it first detaches each page in reverse attach order (1,
// 0, 2), then detaches all, then repeats the startup attach sequence. Two calls give that sequence
// twice.
TEST(HostSessionAttach, ReattachDetachesEachPageThenAllThenAttachesAgain) {
  HostCard card;
  auto session = card.session(small_exchange());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->start());
  // Data already in the pages survives re-attachment.
  ASSERT_TRUE(session->prepare("run", bytes_from(1, 16)));
  const std::vector<std::uint8_t> before(session->storage().begin(), session->storage().end());
  // Clearing the trace leaves only the two attaches' traffic to compare.
  card.card->trace().clear();

  ASSERT_TRUE(session->attach());
  ASSERT_TRUE(session->attach());
  const Lines once{
      "detach-buffer 1", "detach-buffer 0",           "detach-buffer 2", "detach-all-buffers",
      "W 0x3044=0x800",  "attach-buffer 2 size=256",  "W 0x3044=0x800",  "attach-buffer 0 size=64",
      "W 0x3044=0x800",  "attach-buffer 1 size=4096",
  };
  Lines twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(trace_lines(*card.card), twice);
  EXPECT_EQ(session->attached_pages(), (std::vector<std::uint32_t>{2, 0, 1}));
  // The arena contents match byte for byte, so neither detach nor attach zeroes or rewrites the
  // pages.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), session->storage().begin()));
  EXPECT_EQ(card.card->attachments().size(), 3u);
}

// With attach order 2, 0, 1, the refused second request is the one for page 0. It is traced as
// "attach-buffer ?", and the rollback detaches only page 2, the one page that was attached.
TEST(HostSessionAttach, FailureAtTheKthPageLeavesNothingAttached) {
  tav_emulator::Settings settings;
  // The second attach request of the card's life is refused.
  settings.refused = {{tav_emulator::REQ_ATTACH_BUFFER, 2, EIO}};
  HostCard card(settings);
  auto session = card.session(small_exchange());
  ASSERT_TRUE(session);

  // attach is called without start, so the trace holds only attach traffic.
  const auto failed = session->attach();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().operation(), "attach host buffer");
  EXPECT_EQ(failed.error().os_error(), EIO);
  EXPECT_EQ(trace_lines(*card.card), (Lines{
                                         "detach-all-buffers",
                                         "W 0x3044=0x800",
                                         "attach-buffer 2 size=256",
                                         "W 0x3044=0x800",
                                         "attach-buffer ?",
                                         "detach-buffer 2",
                                     }));
  EXPECT_TRUE(card.card->attachments().empty());
  EXPECT_FALSE(session->attached());
  const auto refused = session->invoke("run", bytes_from(0, 16));
  ASSERT_FALSE(refused);
  // invoke refuses any call while the session is not attached.
  EXPECT_EQ(refused.error().display(), "invalid device data: host session not attached");

  // The refusal hits only the second attach request of the card's life, so a later attach uses
  // later requests, succeeds, and makes invoke usable again.
  ASSERT_TRUE(session->attach());
  EXPECT_TRUE(session->attached());
  EXPECT_TRUE(session->invoke("run", bytes_from(0, 16)));
}

TEST(HostSessionAttach, OtherFailuresAlsoLeaveTheSessionDetached) {
  struct Case {
    const char* what;
    tav_emulator::Settings settings;
    tav_package::HostExchange exchange;
    std::string error;
  };
  tav_emulator::Settings refuse_detach_all;
  // The first detach-all, made by the first attach, succeeds, so the second attach meets the
  // refusal after its per-page detaches have already run.
  refuse_detach_all.refused = {{tav_emulator::REQ_DETACH_ALL_BUFFERS, 2, EPERM}};
  tav_package::HostExchange empty_page = small_exchange();
  // Page 9 has size 0 and is added to the attach order, so attach reaches it. The layout accepts a
  // zero-size page; only attach refuses it.
  empty_page.pages.push_back({9, 0});
  empty_page.attach_order.push_back(9);
  const std::vector<Case> cases{
      {"detach-all refused", refuse_detach_all, small_exchange(),
       "detach all host buffers: Operation not permitted (os error 1)"},
      {"a page of size 0", {}, empty_page, "invalid device data: empty host buffer"},
  };
  for (const Case& c : cases) {
    HostCard card(c.settings);
    auto session = card.session(c.exchange);
    ASSERT_TRUE(session) << c.what;
    (void)session->attach();  // the detach-all of this one is the first
    const auto failed = session->attach();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().display(), c.error) << c.what;
    EXPECT_FALSE(session->attached()) << c.what;
    // In both cases, nothing stays attached on the card after the failed attach.
    EXPECT_TRUE(card.card->attachments().empty()) << c.what;
  }
}

// With no pages to attach, attach only detaches all, writes no register, and still counts as
// attached.
TEST(HostSessionAttach, EmptyAttachOrderOnlyDetachesAll) {
  HostCard card;
  tav_package::HostExchange exchange = small_exchange();
  exchange.attach_order.clear();
  auto session = card.session(exchange);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->attach());
  EXPECT_EQ(trace_lines(*card.card), (Lines{"detach-all-buffers"}));
  EXPECT_TRUE(session->attached());
}

TEST(HostSessionStart, FailureOutsideAttachLeavesAttachmentsAsTheyWere) {
  HostCard card;
  auto session = card.session(small_exchange());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->attach());
  // The card never clears 0x3030 before the startup attach.
  card.card->set_reg(HSP_SYNC_CONTROL_B, 1);
  const auto started = session->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  // The wait ran for at least 10 s on the card's clock before giving up.
  EXPECT_GE(card.card->clock().now(), std::chrono::seconds(10));
  // The timeout comes before start's detach-all, so the earlier attachments stay in attach order
  // on both sides.
  EXPECT_EQ(session->attached_pages(), (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(card.card->attachments().size(), 3u);
}

// Destroying an attached session detaches pages in reverse attach order and never sends a
// detach-all.
TEST(HostSessionDestruction, DetachesPagesLastFirstWithoutDetachAll) {
  HostCard card;
  {
    auto session = card.session(small_exchange());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->attach());
    card.card->trace().clear();
  }
  EXPECT_EQ(trace_lines(*card.card),
            (Lines{"detach-buffer 1", "detach-buffer 0", "detach-buffer 2"}));
  EXPECT_TRUE(card.card->attachments().empty());
}

TEST(HostWriteJitter, WithoutJitterNoWriteSleeps) {
  HostCard card;
  // record_sleeps makes the platform keep each requested sleep; with an answering card and no
  // jitter, the list stays empty.
  card.platform->record_sleeps = true;
  auto session = card.session(small_exchange());
  ASSERT_TRUE(session);
  tav_log::ScopedCapture log;
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(session->invoke("run", bytes_from(0, 16)));
  EXPECT_TRUE(card.platform->sleeps.empty());
  EXPECT_TRUE(log.with_message("delaying host synchronization write").empty());
}

// Each delay is drawn uniformly over [0, max] microseconds from the seeded
// generator, logged, and slept on the platform, before every host
// synchronisation write (the startup write and each acknowledgement).
TEST(HostWriteJitter, DrawsEachDelayFromTheSeededGenerator) {
  // max_micros is the maximum delay cut down to whole microseconds: 999 ns gives 0, so every draw
  // in that case is 0, and 500 µs gives 500.
  struct Case {
    const char* what;
    std::uint64_t seed;
    std::chrono::nanoseconds max_delay;
    std::uint64_t max_micros;
  };
  const std::vector<Case> cases{
      {"zero", 1, std::chrono::nanoseconds(0), 0},
      {"below one microsecond", 2, std::chrono::nanoseconds(999), 0},
      {"half a millisecond", 7, std::chrono::microseconds(500), 500},
  };
  for (const Case& c : cases) {
    HostCard card;
    card.platform->record_sleeps = true;
    auto session = card.session(small_exchange());
    ASSERT_TRUE(session);
    session->set_write_jitter(c.seed, c.max_delay);
    ASSERT_EQ(session->write_jitter()->max_micros, c.max_micros) << c.what;
    tav_log::ScopedCapture log;
    ASSERT_TRUE(session->start());
    ASSERT_TRUE(session->invoke("init", {}));  // 3 phases and the extra acknowledgement

    // A generator with the same seed and distribution replays the session's draws in order, so the
    // i-th logged delay must equal the i-th draw.
    std::mt19937_64 rng(c.seed);
    std::uniform_int_distribution<std::uint64_t> draw(0, c.max_micros);
    const auto events = log.with_message("delaying host synchronization write");
    ASSERT_EQ(events.size(), 1u + 1u + 4u) << c.what;  // start: 2 writes; init: 4 acks
    // One platform sleep per logged delay, in the same order and with the same length.
    ASSERT_EQ(card.platform->sleeps.size(), events.size()) << c.what;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::uint64_t expected = draw(rng);
      EXPECT_EQ(events[i].level, tav_log::Level::Trace);
      EXPECT_EQ(events[i].field("delay_micros")->number, expected) << c.what << " " << i;
      EXPECT_EQ(card.platform->sleeps[i], std::chrono::microseconds(expected)) << c.what;
    }
  }
}

TEST(HostWriteJitter, TooLongAMaximumDrawsFromTheFullRange) {
  using Years = std::chrono::duration<std::uint64_t, std::ratio<31'556'952>>;
  // Conversion rounds down to whole microseconds and clamps to the uint64 range. A million years
  // is about 3.16e19 µs, above the 1.84e19 maximum, so it saturates; −5 ns clamps to 0; 7/3 s is
  // 2,333,333.3 µs and rounds down to 2,333,333.
  EXPECT_EQ(whole_micros_saturating(Years(1'000'000)), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(whole_micros_saturating(std::chrono::hours::max()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(whole_micros_saturating(std::chrono::nanoseconds(-5)), 0u);
  EXPECT_EQ(whole_micros_saturating(std::chrono::duration<std::int64_t, std::ratio<1, 3>>(7)),
            2'333'333u);
  EXPECT_EQ(whole_micros_saturating(Years(1)), 31'556'952'000'000u);

  HostCard card;
  card.platform->record_sleeps = true;
  auto session = card.session(small_exchange());
  ASSERT_TRUE(session);
  // The saturated maximum makes the delay distribution span the whole uint64 range.
  session->set_write_jitter(42, Years(1'000'000));
  tav_log::ScopedCapture log;
  // delay_host_write is called directly, so exactly one delay is drawn and slept.
  session->delay_host_write();
  std::mt19937_64 rng(42);
  const std::uint64_t expected = std::uniform_int_distribution<std::uint64_t>(
      0, std::numeric_limits<std::uint64_t>::max())(rng);
  const auto events = log.with_message("delaying host synchronization write");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("delay_micros")->number, expected);
  // The platform sleeps in signed nanoseconds: a delay this long is slept in
  // pieces that add up to it.
  std::uint64_t slept = 0;
  for (const auto piece : card.platform->sleeps) {
    ASSERT_GT(piece.count(), 0);
    // Pieces are in nanoseconds; dividing by 1000 and summing gives exactly the drawn microseconds
    // only if each piece is a whole number of microseconds.
    slept += static_cast<std::uint64_t>(piece.count() / 1000);
  }
  EXPECT_EQ(slept, expected);
  // A signed 64-bit nanosecond count holds about 9.2e15 µs, less than a draw near the top of the
  // range, so more than one piece is needed.
  EXPECT_GT(card.platform->sleeps.size(), 1u);
}

}  // namespace
}  // namespace tav_driver::testing
