// Interrupting reattach and checking its standard output: a signal in the
// middle of the load or of the invocations stops the run, which unwinds as
// after any error (the card released, the trace written) and exits 128 + the
// signal with a message (a closed pipe quietly); output that cannot be
// written is the run's error.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "scenario.hpp"

namespace reattach_test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

class ReattachInterrupt : public Scenario {
 protected:
  std::filesystem::path trace_path() const { return dir_ / "trace.json"; }
  std::string trace_text() const {
    std::ifstream in(trace_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ReattachInterrupt, ASignalStopsTheRunWhichUnwindsAndSaysSo) {
  const struct {
    const char* stage;
    const char* after_stderr;  // sent this long after the text appears
    std::chrono::milliseconds delay;
  } stages[] = {{"load", "loading application", 150ms},
                {"invocations", "invoking host exchange call", 50ms}};
  const struct {
    int signal;
    const char* message;  // nullptr: a closed pipe ends quietly
  } signals[] = {{SIGINT, "reattach: interrupted by SIGINT\n"},
                 {SIGTERM, "reattach: interrupted by SIGTERM\n"},
                 {SIGPIPE, nullptr}};
  for (const auto& stage : stages) {
    for (const auto& s : signals) {
      SCOPED_TRACE(fmt::format("{}, signal {}", stage.stage, s.signal));
      std::filesystem::remove(trace_path());
      // Each mark is answered 100 ms after it is written, on the real clock.
      const ProcessResult result = run(
          "latency=100000", {{"TAV_TRACE", trace_path().string()}}, [&](ProcessRequest& request) {
            request.signals = {{s.signal, stage.after_stderr, stage.delay}};
          });
      ASSERT_EQ(result.signals_sent, 1u) << result.err;
      EXPECT_EQ(result.term_signal, 0);
      EXPECT_EQ(result.exit_status, 128 + s.signal) << result.err;
      if (s.message != nullptr) {
        EXPECT_THAT(result.err, testing::EndsWith(s.message));
      } else {
        EXPECT_THAT(result.err, Not(HasSubstr("interrupted")));
      }
      EXPECT_THAT(result.err, Not(HasSubstr("Error:")));
      EXPECT_THAT(result.out, Not(HasSubstr("PASS")));
      if (std::string(stage.stage) == "load") {
        EXPECT_EQ(result.out, "");
      }
      expect_released(report());
      // The trace was written after the unwinding: the stopped step's span
      // carries the stop.
      const std::string trace = trace_text();
      EXPECT_FALSE(nlohmann::json::parse(trace, nullptr, false).is_discarded());
      EXPECT_THAT(trace, HasSubstr("stop requested"));
    }
  }
}

TEST_F(ReattachInterrupt, StandardOutputThatCannotBeWrittenEndsTheRun) {
  {
    SCOPED_TRACE("a full device");
    const ProcessResult result =
        run("virtual-clock", {}, [](ProcessRequest& r) { r.stdout_path = "/dev/full"; });
    EXPECT_EQ(result.exit_status, 1);
    // The tool's one error line, in its usual form.
    EXPECT_THAT(last_line(result.err), testing::StartsWith("Error: Os { code: 28"));
    std::size_t error_lines = 0;
    for (const std::string& line : lines(result.err)) error_lines += line.starts_with("Error:");
    EXPECT_EQ(error_lines, 1u) << result.err;
    expect_released(report());
  }
  {
    SCOPED_TRACE("a reader that is gone");
    const ProcessResult result =
        run("virtual-clock", {}, [](ProcessRequest& r) { r.close_stdout_after = 0; });
    EXPECT_EQ(result.exit_status, 141);
    EXPECT_EQ(result.term_signal, 0);
    // Log events only: no error line, no interruption.
    EXPECT_THAT(result.err, Not(HasSubstr("Error:")));
    EXPECT_THAT(result.err, Not(HasSubstr("interrupted")));
    expect_released(report());
  }
}

}  // namespace
}  // namespace reattach_test
