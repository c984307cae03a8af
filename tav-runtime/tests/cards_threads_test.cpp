// Runtimes on several emulated cards of one host, each driven from a thread
// of its own at the same time: each card's outputs are its own, a fault on
// one card fails that card alone, and threads contending for one card get
// one owner. Small enough to run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/trace_checks.hpp"
#include "tav_emulator/emulated_host.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_emulator/host_model.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_runtime/runtime.hpp"
#include "tav_runtime/trace_file.hpp"

namespace {

using tav_driver::DriverError;
using tav_runtime::Runtime;

class CardsThreads : public testing::Test {
 protected:
  void SetUp() override {
    auto elf = tav_fixtures::bootloader_elf();
    ASSERT_TRUE(elf.has_value()) << elf.error();
    bootloader_ = std::move(*elf);
    tav_fixtures::CanonicalOptions options;
    options.tiles = 64;
    app_ = tav_fixtures::canonical_application(options);
    // The card learns the calls from the descriptor a package carries.
    const auto placed = tav_emulator::place_host_exchange_descriptor(app_);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    const auto& calls = app_.host_exchange.calls;
    const auto run = std::ranges::find(calls, std::string("run"), &tav_package::HostCall::name);
    ASSERT_NE(run, calls.end());
    run_ = *run;
  }

  // A host from TAV_EMULATOR's grammar, on virtual time.
  static std::unique_ptr<tav_emulator::EmulatedHost> make_host(const std::string& settings) {
    auto parsed = tav_emulator::parse_host_settings(settings + ",virtual-clock");
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    if (!parsed) return nullptr;
    return std::make_unique<tav_emulator::EmulatedHost>(std::move(*parsed));
  }

  static Runtime::OpenOptions on(tav_driver::Platform& platform) {
    Runtime::OpenOptions options;
    options.platform = &platform;
    return options;
  }

  // What one thread's run on one card came to.
  struct Outcome {
    std::optional<DriverError> error;  // the first step that failed
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
  };

  // Open, load, a host session, its start and one invocation of "run", on
  // `card`. Runtime::open blocks signals on the calling thread: a thread of
  // the test's own.
  Outcome drive(tav_driver::Platform& platform, const tav_driver::CardEntry& card,
                std::uint8_t seed) const {
    Outcome out;
    for (std::uint8_t i = 0; i < 16; ++i)
      out.input.push_back(static_cast<std::uint8_t>(seed + i * 7));
    auto runtime = Runtime::open(card, tav_fixtures::r340_init_image(), on(platform));
    if (!runtime) {
      out.error = std::move(runtime.error());
      return out;
    }
    if (auto loaded = runtime->load(app_, bootloader_, 23); !loaded) {
      out.error = std::move(loaded.error());
      return out;
    }
    auto session = runtime->host_session(app_);
    if (!session) {
      out.error = std::move(session.error());
      return out;
    }
    if (auto started = session->start(); !started) {
      out.error = std::move(started.error());
      return out;
    }
    auto output = session->invoke("run", out.input);
    if (!output) {
      out.error = std::move(output.error());
      return out;
    }
    out.output = std::move(*output);
    return out;
  }

  std::vector<std::uint8_t> bootloader_;
  tav_package::Application app_;
  tav_package::HostCall run_;
};

TEST_F(CardsThreads, RuntimesRunAtOnceAndAFaultedCardFailsAlone) {
  constexpr std::size_t CARDS = 3;
  constexpr std::size_t FAULTED = 1;
  // Card 1 never answers a load mark: its load times out, nothing else does.
  auto host = make_host("cards=3,1:stuck-mark=0x302c");
  ASSERT_NE(host, nullptr);
  const std::vector<tav_driver::CardEntry> cards = *host->served_cards();
  std::vector<Outcome> outcomes(CARDS);
  std::latch start(CARDS);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < CARDS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = drive(*host, cards[i], static_cast<std::uint8_t>(0x10 * (i + 1)));
    });
  }
  for (std::thread& t : threads) t.join();

  for (std::size_t i = 0; i < CARDS; ++i) {
    SCOPED_TRACE(cards[i].identity);
    const tav_emulator::Card& card = host->card(i);
    if (i == FAULTED) {
      ASSERT_TRUE(outcomes[i].error.has_value());
      EXPECT_EQ(outcomes[i].error->kind(), DriverError::Kind::Timeout)
          << outcomes[i].error->display();
      EXPECT_TRUE(card.faulted());
      continue;
    }
    ASSERT_FALSE(outcomes[i].error.has_value()) << outcomes[i].error->display();
    // Each card computed from its own input: outputs are not mixed up.
    EXPECT_EQ(outcomes[i].output, tav_emulator::predict_host_output(run_, outcomes[i].input, 1));
    EXPECT_FALSE(card.faulted()) << card.fault_reason();
    EXPECT_EQ(card.open_descriptors(), 0u);
  }
  EXPECT_NE(outcomes[0].output, outcomes[2].output);
}

TEST_F(CardsThreads, ThreadsContendingForOneCardGetOneOwner) {
  constexpr int THREADS = 2;
  auto host = make_host("cards=2");
  ASSERT_NE(host, nullptr);
  const tav_driver::CardEntry card = host->served_cards()->at(1);
  std::vector<std::optional<DriverError>> errors(THREADS);
  std::latch start(THREADS);
  std::latch opened(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto runtime = Runtime::open(card, tav_fixtures::r340_init_image(), on(*host));
      if (!runtime) errors[t] = std::move(runtime.error());
      opened.arrive_and_wait();  // the owner holds the card until both tried
    });
  }
  for (std::thread& t : threads) t.join();

  const auto refused = std::ranges::count_if(errors, [](const auto& e) { return e.has_value(); });
  ASSERT_EQ(refused, 1) << "exactly one owner";
  const DriverError& busy =
      *std::ranges::find_if(errors, [](const auto& e) { return e.has_value(); })->operator->();
  EXPECT_EQ(busy.kind(), DriverError::Kind::Busy) << busy.display();
  EXPECT_NE(busy.display().find("emulated-01 (/dev/tav1) is in use by process " +
                                std::to_string(::getpid())),
            std::string::npos)
      << busy.display();
  EXPECT_EQ(host->card(1).open_descriptors(), 0u);
  EXPECT_FALSE(host->card(1).faulted()) << host->card(1).fault_reason();
  EXPECT_EQ(host->card(0).trace().entries().size(), 0u) << "the other card was never touched";
}

// The trace of cards driven at once: each card a process of its own with
// its own load and calls, the host's spans on one track per thread.
TEST_F(CardsThreads, EachCardIsAProcessOfItsOwnInTheTrace) {
  constexpr std::size_t CARDS = 2;
  auto host = make_host("cards=2");
  ASSERT_NE(host, nullptr);
  const std::vector<tav_driver::CardEntry> cards = *host->served_cards();
  const std::string path = ::testing::TempDir() + "tav_cards_threads_trace.json";
  std::remove(path.c_str());
  // The trace reads the process platform's clock, as in a tool.
  tav_driver::set_process_platform(host.get());
  std::vector<Outcome> outcomes(CARDS);
  {
    tav_runtime::TraceFile trace(path, "tool");
    ASSERT_TRUE(trace.recording());
    std::latch start(CARDS);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < CARDS; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = drive(*host, cards[i], static_cast<std::uint8_t>(i));
      });
    }
    for (std::thread& t : threads) t.join();
  }
  tav_driver::set_process_platform(nullptr);
  for (const Outcome& outcome : outcomes) {
    ASSERT_FALSE(outcome.error.has_value()) << outcome.error->display();
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good());
  const auto trace = tav_trace_checks::Json::parse(in, nullptr, false);
  std::remove(path.c_str());
  ASSERT_FALSE(trace.is_discarded());
  tav_trace_checks::expect_viewable(trace);
  std::set<std::uint64_t> card_pids;
  for (std::size_t i = 0; i < CARDS; ++i) {
    const std::string process = "TAV card " + std::to_string(i) + " (emulated)";
    const auto pid = tav_trace_checks::pid_of(trace, process);
    ASSERT_TRUE(pid.has_value()) << process;
    card_pids.insert(*pid);
    const auto events = tav_trace_checks::slices(trace, *pid);
    EXPECT_EQ(tav_trace_checks::named(events, "batch 0").size(), 1u) << process;
    EXPECT_FALSE(tav_trace_checks::named(events, "run phase 0").empty()) << process;
  }
  EXPECT_EQ(card_pids.size(), CARDS);
  EXPECT_FALSE(tav_trace_checks::pid_of(trace, "TAV card (emulated)").has_value());
  // The host's spans: one track per thread that drove a card.
  const auto tool = tav_trace_checks::pid_of(trace, "tool");
  ASSERT_TRUE(tool.has_value());
  std::set<std::uint64_t> tracks;
  for (const auto& event : tav_trace_checks::slices(trace, *tool)) {
    if (event.value("name", "") == "open device") tracks.insert(event["tid"].get<std::uint64_t>());
  }
  EXPECT_EQ(tracks.size(), CARDS);
}

}  // namespace
