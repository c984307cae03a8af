// A session whose owner asks it to stop: an invocation ends before the next
// call, before the next phase, inside a wait or inside a write delay, with
// the stop error (never wrapped as a phase timeout), and the card is told
// nothing more.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "host_card.hpp"
#include "tav_log/log.hpp"

namespace tav_driver::testing {
namespace {

using namespace std::chrono_literals;

// The card, a device opened on it with a stop token, and a started session
// on small_exchange(). The platform can ask for the stop at a chosen sleep.
struct StoppableSession {
  explicit StoppableSession(tav_emulator::Settings settings = {})
      : card(tav_emulator::make_card(settings)), platform(*card) {
    platform.on_sleep = [this] {
      if (++sleeps == stop_at_sleep) source.request_stop();
    };
    std::expected<Device, DriverError> opened =
        Device::open(card->settings().node, platform, source.get_token());
    if (!opened) {
      ADD_FAILURE() << opened.error().debug();
      return;
    }
    device.emplace(std::move(*opened));
    model().learn(small_exchange());
    std::expected<HostSession, DriverError> made = HostSession::create(*device, small_exchange());
    if (!made) {
      ADD_FAILURE() << made.error().debug();
      return;
    }
    session.emplace(std::move(*made));
  }

  tav_emulator::HostExchangeModel& model() const {
    return *card->find_peripheral<tav_emulator::HostExchangeModel>();
  }

  struct SleepHook : BendingPlatform {
    using BendingPlatform::BendingPlatform;
    void sleep(std::chrono::nanoseconds duration) override {
      if (on_sleep) on_sleep();
      BendingPlatform::sleep(duration);
    }
    std::function<void()> on_sleep;
  };

  std::unique_ptr<tav_emulator::Card> card;
  SleepHook platform;
  std::stop_source source;
  int stop_at_sleep = 0;  // from 1; 0: never
  int sleeps = 0;
  std::optional<Device> device;
  std::optional<HostSession> session;
};

void expect_stopped(const std::expected<std::vector<std::uint8_t>, DriverError>& result) {
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_stopped(result.error())) << result.error().debug();
  EXPECT_EQ(result.error().display().find("phase"), std::string::npos);
}

TEST(HostStop, NoCallStartsOnceAStopIsRequested) {
  StoppableSession t;
  ASSERT_TRUE(t.session && t.session->start());
  const std::uint64_t acknowledged = t.model().acknowledgements();
  const std::size_t writes = t.card->trace().count_writes(HSP_SYNC_CONTROL_B);
  t.source.request_stop();
  expect_stopped(t.session->invoke("run", bytes_from(1, 16)));
  EXPECT_EQ(t.model().acknowledgements(), acknowledged);
  EXPECT_EQ(t.card->trace().count_writes(HSP_SYNC_CONTROL_B), writes);
  EXPECT_EQ(t.model().invocations("run"), 0u);
  // The session stays attached, as after a failed invocation.
  EXPECT_TRUE(t.session->attached());
}

TEST(HostStop, ACallEndsAtTheNextSafePointOfItsHandshake) {
  struct Case {
    const char* name;
    tav_emulator::Settings settings;
    int stop_at_sleep;               // 0: at the first acknowledgement instead
    std::uint64_t acknowledgements;  // of "stream" (7 phases) before it ended
  };
  std::vector<Case> cases;
  {
    // The card never clears one acknowledgement of the call: without the
    // stop the wait after it would end as a phase timeout after 10 s.
    Case c{"inside a wait the card never ends", {}, 4, 2};
    c.settings.stuck_marks = {{.offset = HSP_SYNC_CONTROL_B, .mark = 1, .occurrence = 3}};
    cases.push_back(c);
  }
  // The card answers at once, so no wait polls twice; the stop asked for at
  // the first acknowledgement is seen before phase 1.
  cases.push_back(Case{"between phases", {}, 0, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppableSession t(c.settings);
    ASSERT_TRUE(t.session && t.session->start());
    const std::uint64_t before = t.model().acknowledgements();
    t.stop_at_sleep = c.stop_at_sleep == 0 ? 0 : t.sleeps + c.stop_at_sleep;
    if (c.stop_at_sleep == 0) {
      t.platform.after_store = [&](std::uint32_t offset, std::uint32_t value) {
        if (offset == HSP_SYNC_CONTROL_B && value == 1) t.source.request_stop();
      };
    }
    const std::chrono::nanoseconds started = t.card->now();
    expect_stopped(t.session->invoke("stream", bytes_from(1, 16)));
    EXPECT_EQ(t.model().acknowledgements() - before, c.acknowledgements);
    EXPECT_LT(t.card->now() - started, 100ms);
  }
}

TEST(HostStop, AWriteDelayEndsWhenAStopIsRequested) {
  StoppableSession t;
  ASSERT_TRUE(t.session && t.session->start());
  // Delays of up to an hour, slept on the card's virtual clock.
  t.session->set_write_jitter(7, std::chrono::hours(1));
  t.stop_at_sleep = t.sleeps + 3;
  const std::uint64_t before = t.model().acknowledgements();
  const std::chrono::nanoseconds started = t.card->now();
  expect_stopped(t.session->invoke("run", bytes_from(1, 16)));
  // Three short pieces of the first delay were slept, not the whole draw.
  EXPECT_LE(t.card->now() - started, 30ms);
  EXPECT_EQ(t.model().acknowledgements(), before);
}

TEST(HostStop, WithoutAStopTheWriteDelayIsSleptWhole) {
  // The short pieces a stoppable device sleeps add up to the drawn delay.
  StoppableSession t;
  ASSERT_TRUE(t.session && t.session->start());
  t.session->set_write_jitter(7, std::chrono::seconds(2));
  tav_log::ScopedCapture log(tav_log::Level::Trace);
  const std::chrono::nanoseconds started = t.card->now();
  const auto out = t.session->invoke("run", bytes_from(1, 16));
  ASSERT_TRUE(out) << out.error().debug();
  std::chrono::microseconds drawn{0};
  for (const auto& event : log.with_message("delaying host synchronization write")) {
    drawn += std::chrono::microseconds(event.field("delay_micros")->number);
  }
  // The card answers at once, so the delays are the only time slept.
  EXPECT_GT(drawn, 20ms);
  EXPECT_EQ(t.card->now() - started, drawn);
}

}  // namespace
}  // namespace tav_driver::testing
