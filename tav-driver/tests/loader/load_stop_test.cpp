// A load whose owner asks it to stop: it ends at the next safe point (a poll
// of a wait, or between batches) with the stop error, and unwinds as after
// any failure: exchange buffers restored, the transport detached.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>

#include "load_helpers.hpp"
#include "tav_driver/loader_registers.hpp"

namespace tav_driver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Forwards to the card and asks for a stop at the `stop_at_sleep`-th sleep
// (from 1; 0: never) after the host wrote `arm_value` to `arm_offset` (at
// once when `arm_offset` is 0), as a signal arriving while the host polls
// would.
class StoppingPlatform : public ForwardingPlatform {
 public:
  StoppingPlatform(Platform& inner, std::stop_source& source, int stop_at_sleep,
                   std::uint32_t arm_offset = 0, std::uint32_t arm_value = 0)
      : ForwardingPlatform(inner),
        source_(source),
        stop_at_sleep_(stop_at_sleep),
        arm_offset_(arm_offset),
        arm_value_(arm_value),
        armed_(arm_offset == 0) {}
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    ForwardingPlatform::store32(address, value);
    const auto offset = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                                   reinterpret_cast<std::uintptr_t>(window_));
    if (offset == arm_offset_ && value == arm_value_) armed_ = true;
  }
  void* map(int fd, std::size_t length) override {
    window_ = ForwardingPlatform::map(fd, length);
    return window_;
  }
  void sleep(std::chrono::nanoseconds duration) override {
    if (armed_ && ++sleeps_ == stop_at_sleep_) source_.request_stop();
    ForwardingPlatform::sleep(duration);
  }

 private:
  std::stop_source& source_;
  int stop_at_sleep_;
  std::uint32_t arm_offset_;
  std::uint32_t arm_value_;
  bool armed_;
  void* window_ = nullptr;
  int sleeps_ = 0;
};

// The card left as a finished or failed load leaves it: nothing attached,
// and, once the exchange buffers were parked, every control operational.
void expect_unwound(const tav_emulator::Card& card, bool parked = true) {
  EXPECT_TRUE(card.attachments().empty());
  if (!parked) return;
  const auto controls = card.exchange_controls();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(controls[i], xb::control(static_cast<std::uint32_t>(i / 8)));
  }
}

struct StopCase {
  const char* name;
  tav_emulator::Settings settings;
  int stop_at_sleep;               // 0: asked for from the progress report instead
  std::uint32_t arm_value;         // counted from this mark's write to 0x302C (0: from the start)
  std::size_t stop_after_batches;  // with stop_at_sleep 0
  std::size_t batches_received;    // by the card before the load ended
  bool parked;                     // the exchange buffers were parked by then
};

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> cases;
  {
    // The card never acknowledges the first batch: without the stop this
    // wait would last its whole 10 seconds and end as a timeout wrapped in
    // "bootloader batch 0", which would hide the stop from the caller.
    StopCase c{"stuck batch mark", {}, 5, 1, 0, 1, true};
    c.settings.stuck_marks = {{.offset = HSP_SYNC_CONTROL_A, .mark = 1, .occurrence = 1}};
    cases.push_back(c);
  }
  {
    // The autoloader never finishes installing the bootloader.
    StopCase c{"busy autoloader", {}, 3, 0, 0, 0, false};
    c.settings.autoloader_busy = true;
    cases.push_back(c);
  }
  {
    // The card answers at once; the stop comes between batch 1 and 2.
    cases.push_back(StopCase{"between batches", {}, 0, 0, 1, 1, true});
  }
  return cases;
}

TEST(LoadStop, EndsAtTheNextSafePointAndUnwinds) {
  for (const StopCase& c : stop_cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tav_emulator::Card> card = tav_emulator::make_card(c.settings);
    std::stop_source source;
    StoppingPlatform platform(*card, source, c.stop_at_sleep,
                              c.arm_value == 0 ? 0 : HSP_SYNC_CONTROL_A, c.arm_value);
    std::expected<Device, DriverError> device =
        Device::open(card->settings().node, platform, source.get_token());
    ASSERT_TRUE(device) << device.error().debug();
    const auto loader = Loader::create(*device, default_bootloader_elf());
    ASSERT_TRUE(loader);
    const std::chrono::nanoseconds started = card->now();
    std::expected<void, DriverError> loaded =
        loader->load(canonical(192), 23, [&](const LoadProgress& progress) {
          if (c.stop_at_sleep == 0 && progress.batches_done == c.stop_after_batches) {
            source.request_stop();
          }
        });
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(is_stopped(loaded.error())) << loaded.error().debug();
    EXPECT_EQ(loaded.error().display(), stopped_error().display());
    // Well inside the shortest time limit (the autoloader's 2 seconds).
    EXPECT_LT(card->now() - started, 100ms);
    EXPECT_EQ(card->find_peripheral<tav_emulator::LoaderModel>()->batches_received(),
              c.batches_received);
    expect_unwound(*card, c.parked);
  }
}

TEST(LoadStop, AStopNeverRequestedChangesNothing) {
  // A token whose source is alive but never used: the load is as without one.
  std::unique_ptr<tav_emulator::Card> card = tav_emulator::make_card({});
  std::stop_source source;
  std::expected<Device, DriverError> device =
      Device::open(card->settings().node, *card, source.get_token());
  ASSERT_TRUE(device);
  const auto loader = Loader::create(*device, default_bootloader_elf());
  ASSERT_TRUE(loader);
  std::expected<void, DriverError> loaded = loader->load(canonical(128), 23);
  EXPECT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(card->find_peripheral<tav_emulator::LoaderModel>()->batches_received(), 2u);
}

}  // namespace
}  // namespace tav_driver
