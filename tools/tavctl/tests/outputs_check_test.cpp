// validate's outputs check, in-process on an emulated card: a card that
// answers every request but puts a call's output slices in each other's
// place fails with the first byte that differs from the formula, naming the
// call; the card's own layout passes.
#include <gmock/gmock.h>
#include <signal.h>

#include <utility>

#include "checks.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"

namespace tavctl {
namespace {

using testing::StartsWith;

// The card learns the calls from the descriptor loaded with the package:
// give it `card_side` while the host keeps the package's own exchange.
Workload workload_with_card_exchange(
    const std::function<void(tav_package::HostExchange&)>& change) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 64;
  tav_package::Application app = tav_fixtures::canonical_application(options);
  const tav_package::HostExchange host = app.host_exchange;
  change(app.host_exchange);
  const auto placed = tav_emulator::place_host_exchange_descriptor(app);
  EXPECT_TRUE(placed.has_value()) << placed.error();
  app.host_exchange = host;
  return Workload{std::move(app), {"initialize", "run", "stream"}};
}

// The page offsets of a call's first two output slices exchanged.
std::function<void(tav_package::HostExchange&)> swap_outputs(std::string name) {
  return [name](tav_package::HostExchange& exchange) {
    for (tav_package::HostCall& call : exchange.calls) {
      if (call.name != name) continue;
      std::swap(call.outputs[0].page_offset, call.outputs[1].page_offset);
    }
  };
}

class OutputsCheck : public testing::Test {
 protected:
  // Opening a card blocks every signal on this thread; given back after.
  void SetUp() override { ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &saved_), 0); }
  void TearDown() override { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  sigset_t saved_{};
};

TEST_F(OutputsCheck, ACardThatMisplacesItsOutputsFailsNamingTheCallAndTheByte) {
  const struct {
    std::string name;
    std::function<void(tav_package::HostExchange&)> change;
    std::string reason;  // the start of it; empty: passed
  } cases[] = {
      {"the package's layout", [](tav_package::HostExchange&) {}, ""},
      {"run's outputs swapped", swap_outputs("run"), "call run: output byte 0 is 0x"},
      {"stream's outputs swapped", swap_outputs("stream"), "call stream: output byte 0 is 0x"},
  };
  auto elf = tav_fixtures::bootloader_elf();
  ASSERT_TRUE(elf.has_value()) << elf.error();
  const Materials materials{tav_fixtures::r340_init_image(), std::move(*elf)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = tav_emulator::make_card();
    const Workload workload = workload_with_card_exchange(c.change);
    const tav_driver::CardEntry entry{"emulated-00", "/dev/tav0", true, std::nullopt};
    const CardOutcome outcome = check_card(entry, materials, &workload, card.get());
    if (c.reason.empty()) {
      EXPECT_EQ(outcome.status, Status::Passed) << outcome.reason.value_or("");
      EXPECT_EQ(outcome.reason, std::nullopt);
    } else {
      EXPECT_EQ(outcome.status, Status::Failed);
      EXPECT_THAT(outcome.reason.value_or(""), StartsWith(c.reason));
      EXPECT_THAT(outcome.reason.value_or(""), testing::HasSubstr(", the formula gives 0x"));
    }
    EXPECT_FALSE(outcome.stopped);
    // Released whatever happened: the card's lock is free again.
    const auto served = card->served_cards();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->at(0).holder, std::nullopt);
  }
}

}  // namespace
}  // namespace tavctl
