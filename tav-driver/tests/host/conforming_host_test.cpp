// What hosts may do that the tool's scenario never does: packages whose
// configuration writes touch CCSR, the HSP registers or 0x3044, an attach
// order naming a page twice, loads and sessions one after another, starts
// and attachments any number of times, calls invoked many times, failed
// steps followed by what may follow them, and configuration images that
// write protocol registers. Each runs on the strict card, under several
// card settings, with no fault, and gives the outputs it gives with the
// rules off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "conforming_hosts.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_driver::testing {
namespace {

using namespace std::chrono_literals;

struct CardSetting {
  const char* what;
  tav_emulator::Settings settings;
};

std::vector<CardSetting> card_settings() {
  std::vector<CardSetting> all;
  all.push_back({"answers at once", {}});
  tav_emulator::Settings reads;
  reads.latency.reads = 3;
  all.push_back({"answers after three reads", reads});
  tav_emulator::Settings time;
  time.latency.time = 250us;
  all.push_back({"answers after 250 us", time});
  tav_emulator::Settings real;
  real.clock = tav_emulator::ClockMode::Real;
  real.trace_limit = 16;
  all.push_back({"the real clock and a short trace", real});
  tav_emulator::Settings untraced;
  untraced.trace_limit = 0;
  untraced.latency.reads = 1;
  all.push_back({"no trace, one read of latency", untraced});
  return all;
}

TEST(ConformingHost, RunsWithoutFaultAndGivesWhatItGivesWithTheRulesOff) {
  for (const ConformingHost& host : conforming_hosts()) {
    for (const CardSetting& setting : card_settings()) {
      ScenarioOutcome strict = run_scenario(host.steps, setting.settings);
      const std::string where = std::string(host.how) + " / " + setting.what;
      EXPECT_FALSE(strict.card->faulted()) << where << ": " << strict.card->fault_reason();
      ASSERT_TRUE(strict.result.has_value()) << where << ": " << strict.result.error().debug()
                                             << "; card: " << strict.card->fault_reason();
      EXPECT_FALSE(strict.outputs.empty()) << where;

      tav_emulator::Settings off = setting.settings;
      off.check_rules = false;
      ScenarioOutcome unchecked = run_scenario(host.steps, off);
      ASSERT_TRUE(unchecked.result.has_value())
          << where << ": " << unchecked.result.error().debug();
      EXPECT_EQ(strict.outputs, unchecked.outputs) << where;
    }
  }
}

}  // namespace
}  // namespace tav_driver::testing
