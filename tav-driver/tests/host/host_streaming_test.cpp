// Streaming invocations against the emulated card: the batch schedule, even
// phases beyond the last output batch, too few phases for the inputs, the
// pending accumulator, and the deferred invocation with a poll hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_card.hpp"
#include "host_trace.hpp"
#include "tav_log/log.hpp"

namespace tav_driver::testing {
namespace {

using tav_emulator::predict_host_output;
using tav_package::HostCall;
using tav_package::HostExchange;
using Bytes = std::vector<std::uint8_t>;

// small_exchange()'s "stream": inputs [0,8) and [8,16) of page 2 in two
// batches, outputs over the same bytes in two batches.
HostCall stream_call(std::uint32_t phases) {
  return make_call("stream", 3, phases, {slice(2, 0, 0, 8), slice(2, 8, 8, 8)}, {1, 2},
                   {slice(2, 0, 0, 8), slice(2, 8, 8, 8)}, {1, 2});
}

struct Streaming {
  explicit Streaming(HostExchange exchange, tav_emulator::Settings settings = {})
      : card(settings), exchange(exchange), session(learnt_session(card, exchange, exchange)) {}
  HostCard card;
  HostExchange exchange;
  std::optional<HostSession> session;
};

TEST(HostStreaming, MovesEachBatchAtItsPhase) {
  Streaming t(small_exchange());  // "stream" has 7 phases
  ASSERT_TRUE(t.session && t.session->start());
  // Page 2's first 16 bytes right after each acknowledgement reached the
  // card: the host's data step for that phase and the card's answer to it.
  HostSession* session = &*t.session;
  const std::size_t page2 = session->pages().at(2).offset;
  std::vector<Bytes> after_ack;
  t.card.platform->after_store = [&](std::uint32_t offset, std::uint32_t value) {
    if (offset != HSP_SYNC_CONTROL_B || value != 1) return;
    const auto arena = session->storage();
    after_ack.emplace_back(arena.begin() + page2, arena.begin() + page2 + 16);
  };
  tav_log::ScopedCapture log(tav_log::Level::Info);
  t.card.card->trace().clear();

  const Bytes input = bytes_from(40, 16);
  const auto out = t.session->invoke("stream", input);
  ASSERT_TRUE(out) << out.error().debug();
  const HostCall& call = t.exchange.calls[2];
  const Bytes expected = predict_host_output(call, input, 1);
  EXPECT_EQ(*out, expected);

  // Seven phases and the extra acknowledgement (7 is odd).
  ASSERT_EQ(after_ack.size(), 8u);
  const Bytes in0(input.begin(), input.begin() + 8);
  const Bytes in1(input.begin() + 8, input.end());
  const Bytes out0(expected.begin(), expected.begin() + 8);
  const Bytes out1(expected.begin() + 8, expected.end());
  auto half = [](const Bytes& b, int which) {
    return Bytes(b.begin() + 8 * which, b.begin() + 8 * which + 8);
  };
  EXPECT_EQ(half(after_ack[0], 0), in0);  // phase 0 carried input batch 0
  EXPECT_EQ(half(after_ack[0], 1), Bytes(8, 0));
  EXPECT_EQ(half(after_ack[2], 1), in1);   // phase 2 carried input batch 1
  EXPECT_EQ(half(after_ack[4], 0), in0);   // phase 4 moved nothing
  EXPECT_EQ(half(after_ack[5], 0), out0);  // the card wrote output batch 0 ...
  EXPECT_EQ(half(after_ack[6], 1), in1);   // ... the host captured it at phase 6
  EXPECT_EQ(half(after_ack[7], 1), out1);  // output batch 1 after the extra one
  EXPECT_TRUE(log.with_message("host exchange call completed").empty());
  EXPECT_EQ(log.with_message("invoking host exchange call").size(), 1u);
  EXPECT_FALSE(t.session->output_pending());
}

// A validated package may give a streaming call more phases than its
// batches need: the even phases after the last output batch have no batch
// to capture and move nothing.
TEST(HostStreaming, EvenPhasesAfterTheLastOutputBatchMoveNothing) {
  for (const std::uint32_t phases : {7u, 8u, 12u, 13u, 16u, 31u}) {
    HostExchange exchange = small_exchange();
    exchange.calls[2] = stream_call(phases);
    Streaming t(exchange);
    ASSERT_TRUE(t.session && t.session->start());
    const Bytes input = bytes_from(5, 16);
    for (std::uint32_t n = 1; n <= 2; ++n) {
      const auto out = t.session->invoke("stream", input);
      ASSERT_TRUE(out) << phases << ": " << out.error().debug();
      EXPECT_EQ(*out, predict_host_output(exchange.calls[2], input, n)) << phases;
    }
    EXPECT_FALSE(t.card.card->faulted()) << phases << ": " << t.card.card->fault_reason();
  }
}

TEST(HostStreaming, TooFewPhasesLeaveLaterInputBatchesUncopied) {
  HostExchange exchange = small_exchange();
  // Three input batches but only phases 0 and 2 carry inputs; the output
  // reuses the input bytes.
  exchange.calls.push_back(make_call("short", 6, 3,
                                     {slice(2, 0, 0, 4), slice(2, 4, 4, 4), slice(2, 8, 8, 4)},
                                     {1, 2, 3}, {slice(2, 0, 0, 12)}, {1}));
  Streaming t(exchange);
  ASSERT_TRUE(t.session && t.session->start());
  const Bytes input = bytes_from(60, 12);
  const auto out = t.session->invoke("short", input);
  ASSERT_TRUE(out) << out.error().debug();
  Bytes seen = input;
  std::fill(seen.begin() + 8, seen.end(), 0);  // batch 2 never reached the card
  EXPECT_EQ(*out, predict_host_output(exchange.calls.back(), seen, 1));
}

// A streaming invocation that fails after it set up its accumulator leaves
// it pending; it is shaped for that call's outputs, and a different call
// must never collect into it.
TEST(HostStreaming, AnotherCallNeverCollectsIntoAPendingAccumulator) {
  HostExchange exchange = small_exchange();
  exchange.calls.push_back(
      make_call("tiny", 8, 5, {slice(2, 32, 0, 4)}, {1}, {slice(2, 32, 0, 4)}, {1}));
  tav_emulator::Settings settings;
  settings.latency.reads = 2;  // every answer is missed once, so polls run
  Streaming t(exchange, settings);
  ASSERT_TRUE(t.session && t.session->start());

  auto failing = [](const Device&) -> std::expected<void, DriverError> {
    return std::unexpected(DriverError::invalid("interrupted"));
  };
  const auto failed =
      t.session->invoke_streaming_deferred_with_poll("tiny", bytes_from(1, 4), failing);
  ASSERT_FALSE(failed);
  // The wait after an acknowledgement wraps whatever ended it.
  EXPECT_EQ(failed.error().display(),
            "device timeout: host call tiny phase 0/5: invalid device data: interrupted");
  EXPECT_TRUE(t.session->output_pending());

  // The card gave up on the abandoned call with a new startup handshake.
  ASSERT_TRUE(t.session->start());
  const Bytes input = bytes_from(33, 16);
  const auto run = t.session->invoke("run", input);
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(*run, predict_host_output(exchange.calls[0], input, 1));
  EXPECT_FALSE(t.session->output_pending());
}

TEST(HostStreaming, DeferredInvocationPollsAndLeavesTheOutputForFinish) {
  tav_emulator::Settings settings;
  settings.latency.reads = 2;
  Streaming t(small_exchange(), settings);
  ASSERT_TRUE(t.session && t.session->start());
  tav_log::ScopedCapture log(tav_log::Level::Info);

  int polls = 0;
  const Device* polled = nullptr;
  auto counting = [&](const Device& device) -> std::expected<void, DriverError> {
    ++polls;
    polled = &device;
    return {};
  };
  const Bytes input = bytes_from(90, 16);
  const auto call = t.session->invoke_streaming_deferred_with_poll("stream", input, counting);
  ASSERT_TRUE(call) << call.error().debug();
  EXPECT_EQ(*call, t.exchange.calls[2]);
  // One missed read after each of the seven acknowledgements.
  EXPECT_EQ(polls, 7);
  EXPECT_EQ(polled, &t.card.dev());
  EXPECT_TRUE(t.session->output_pending());
  EXPECT_TRUE(log.with_message("host exchange call completed").empty());

  const auto out = t.session->finish(*call);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, predict_host_output(t.exchange.calls[2], input, 1));
  EXPECT_FALSE(t.session->output_pending());
  EXPECT_TRUE(log.with_message("host exchange call completed").empty());
}

TEST(HostStreaming, DeferredInvocationChecksLikeInvoke) {
  Streaming t(small_exchange());
  ASSERT_TRUE(t.session);
  EXPECT_EQ(t.session->invoke_streaming_deferred("stream", bytes_from(0, 16)).error().display(),
            "invalid device data: host session not attached");
  ASSERT_TRUE(t.session->attach());
  EXPECT_EQ(t.session->invoke_streaming_deferred("nope", {}).error().display(),
            "invalid device data: unknown host call nope");
  EXPECT_EQ(t.session->invoke_streaming_deferred("stream", bytes_from(0, 3)).error().display(),
            "invalid device data: stream expects 16 bytes");
  EXPECT_FALSE(t.session->output_pending());
}

}  // namespace
}  // namespace tav_driver::testing
