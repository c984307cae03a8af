// Error-injection sweep: a passing run's trace names every kernel request
// the tool makes; the tool is run again once per request occurrence, with the
// emulated kernel refusing exactly that one. Every run must end with the
// error of that point, print no report line after it, and leave nothing
// open, mapped or attached. Refusing a single detach is ignored by design.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scenario.hpp"

namespace reattach_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Report lines printed so far must be a prefix of the passing run's.
void expect_prefix_of_pass(const std::string& out, const std::string& context) {
  EXPECT_EQ(std::string(PASS_OUTPUT).substr(0, out.size()), out) << context;
  EXPECT_THAT(out, Not(HasSubstr("PASS"))) << context;
}

class FaultSweep : public Scenario {};

TEST_F(FaultSweep, EveryRefusedRequestEndsTheRunCleanly) {
  ProcessResult passing = run();
  ASSERT_EQ(passing.exit_status, 0) << passing.err;
  nlohmann::json trace = report();
  ASSERT_TRUE(trace.is_object());

  // The device open and mapping can be refused like requests.
  std::vector<std::pair<std::string, int>> points = {{"open", 1}, {"map", 1}};
  for (const auto& [name, count] : trace["requests"].items()) {
    for (int n = 1; n <= count.get<int>(); ++n) points.emplace_back(name, n);
  }
  ASSERT_GT(points.size(), 10u) << trace["requests"].dump();

  for (const auto& [name, n] : points) {
    std::string context = name + " #" + std::to_string(n);
    ProcessResult result = run("virtual-clock,fail=" + name + ":" + std::to_string(n) + ":EIO");
    if (name == "detach-buffer") {
      EXPECT_EQ(result.exit_status, 0) << context << "\n" << result.err;
      EXPECT_EQ(result.out, PASS_OUTPUT) << context;
    } else {
      EXPECT_EQ(result.exit_status, 1) << context << "\n" << result.err;
      EXPECT_THAT(last_line(result.err), StartsWith("Error: Io {")) << context;
      EXPECT_THAT(last_line(result.err), HasSubstr("code: 5")) << context;
      expect_prefix_of_pass(result.out, context);
    }
    const nlohmann::json exit_report = report();
    expect_released(exit_report, context);
    // A refusal ends the run; the host's way out breaks no rule of the card,
    // not even during teardown, after its last wait.
    EXPECT_FALSE(exit_report["faulted"].get<bool>()) << context << exit_report["fault_reasons"];
  }
}

TEST_F(FaultSweep, EveryMarkTheCardNeverAnswersEndsTheRunWithATimeout) {
  ProcessResult passing = run();
  ASSERT_EQ(passing.exit_status, 0) << passing.err;
  nlohmann::json trace = report();
  ASSERT_TRUE(trace.contains("marks_answered")) << trace.dump();

  std::size_t swept = 0;
  for (const nlohmann::json& mark : trace["marks_answered"]) {
    std::string point =
        fmt::format("0x{:x}:{}:{}", mark["offset"].get<std::uint32_t>(),
                    mark["mark"].get<std::uint32_t>(), mark["occurrence"].get<std::uint32_t>());
    ProcessResult result = run("virtual-clock,stuck-mark=" + point);
    // A mark the host writes but never waits for cannot fail the run.
    if (result.exit_status == 0) continue;
    ++swept;
    EXPECT_EQ(result.exit_status, 1) << point << "\n" << result.err;
    EXPECT_THAT(last_line(result.err), StartsWith("Error: Timeout(")) << point;
    expect_prefix_of_pass(result.out, point);
    const nlohmann::json exit_report = report();
    expect_released(exit_report, point);
    // The withheld answer is the only fault: the host's timeout and teardown
    // break no rule of the card.
    EXPECT_THAT(exit_report["fault_reasons"].dump(), HasSubstr("never cleared")) << point;
    EXPECT_EQ(exit_report["fault_reasons"].size(), 1u) << point << exit_report["fault_reasons"];
  }
  EXPECT_GT(swept, 5u);
}

}  // namespace
}  // namespace reattach_test
