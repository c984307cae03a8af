// Interrupting tavrun: SIGINT, SIGTERM, SIGHUP and SIGPIPE in the middle of
// a load or of a long run of invocations stop it at the next safe point; it
// unwinds as after any error (the card released, no temporary file, the
// trace written), says so (a closed pipe quietly) and exits 128 + the
// signal. The same signal again within a second (a process group signalled
// at once, as `timeout` does) is the same request; a later or a different
// one ends the process at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Where the run is when the signal comes: the text on standard error that
// is awaited, and how long after it the signal is sent.
struct Stage {
  const char* name;
  std::vector<std::string> args;  // after the package
  const char* after_stderr;
  std::chrono::milliseconds delay;
};

class Interrupt : public Tavrun {
 protected:
  void SetUp() override {
    Tavrun::SetUp();
    // Two loader batches; each mark is answered 100 ms after it is written,
    // on the real clock, so that a load lasts about half a second.
    package_ = write_package("two-batches.tavexe", application(128));
  }

  ProcessResult run_signalled(const Stage& stage, int signal) {
    RunOptions options;
    options.emulator = "latency=100000";
    options.environment = {{"TAV_LOG", "info,tav_driver=debug"},
                           {"TAV_TRACE", (dir_ / "trace.json").string()}};
    options.adjust = [&](reattach_test::ProcessRequest& request) {
      request.signals = {{signal, stage.after_stderr, stage.delay}};
    };
    std::vector<std::string> args = {package_};
    args.insert(args.end(), stage.args.begin(), stage.args.end());
    return run(args, options);
  }

  nlohmann::json trace() const {
    std::ifstream in(dir_ / "trace.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

  // Names in `dir` that are a writer's temporary files (hidden).
  std::vector<std::string> hidden_entries(const std::filesystem::path& dir) const {
    std::vector<std::string> hidden;
    for (const std::string& name : entries(dir)) {
      if (name.starts_with(".")) hidden.push_back(name);
    }
    return hidden;
  }
};

const Stage LOAD{"in the middle of the load",
                 {"--call", "run", "--output-dir", "out"},
                 "submitting application tile batch",
                 20ms};
const Stage INVOCATIONS{"in the middle of a long run of invocations",
                        {"--call", "run", "--repeat", "100000", "--output-dir", "out"},
                        "invoking host exchange call",
                        500ms};

TEST_F(Interrupt, StopsUnwindsAndExitsWithTheSignal) {
  const struct {
    int signal;
    const char* message;  // nullptr: none (a closed pipe ends quietly)
  } signals[] = {{SIGINT, "tavrun: interrupted by SIGINT\n"},
                 {SIGTERM, "tavrun: interrupted by SIGTERM\n"},
                 {SIGHUP, "tavrun: interrupted by SIGHUP\n"},
                 {SIGPIPE, nullptr}};
  for (const Stage& stage : {LOAD, INVOCATIONS}) {
    for (const auto& s : signals) {
      SCOPED_TRACE(std::string(stage.name) + ", signal " + std::to_string(s.signal));
      std::filesystem::remove_all(dir_ / "out");
      std::filesystem::create_directory(dir_ / "out");
      std::filesystem::remove(dir_ / "trace.json");
      const ProcessResult result = run_signalled(stage, s.signal);
      ASSERT_EQ(result.signals_sent, 1u) << result.err;
      EXPECT_EQ(result.term_signal, 0) << "the first signal must not end the process at once";
      EXPECT_EQ(result.exit_status, 128 + s.signal) << result.err;
      if (s.message != nullptr) {
        EXPECT_THAT(result.err, testing::EndsWith(s.message));
      } else {
        EXPECT_THAT(result.err, Not(HasSubstr("interrupted")));
      }
      // The stop is not reported as a failure of the card or the session.
      EXPECT_THAT(result.err, Not(HasSubstr("error:")));
      expect_released(card_report());
      const nlohmann::json events = trace();
      ASSERT_TRUE(events.is_object()) << "the trace is not valid JSON";
      EXPECT_FALSE(events["traceEvents"].empty());
      EXPECT_TRUE(hidden_entries(dir_).empty());
      const std::vector<ReportLine> reported = report_lines(result.out);
      if (stage.name == LOAD.name) {
        EXPECT_THAT(result.err, Not(HasSubstr("application loaded")));
        EXPECT_TRUE(reported.empty());
      } else {
        // Some invocations ran, far from all; each reported one was kept
        // whole, and nothing half-written is left behind.
        EXPECT_GT(reported.size(), 0u) << result.out << result.err;
        EXPECT_LT(reported.size(), 100000u);
        EXPECT_TRUE(hidden_entries(dir_ / "out").empty());
        EXPECT_EQ(entries(dir_ / "out").size(), reported.size());
        for (const ReportLine& line : reported) {
          const Bytes kept =
              read_file(dir_ / "out" / ("run." + std::to_string(line.invocation) + ".bin"));
          EXPECT_EQ(hex_digest(kept), line.digest) << line.invocation;
        }
      }
    }
  }
}

TEST_F(Interrupt, AReaderThatGoesAwayEndsTheRunQuietly) {
  // As `tavrun ... | head -1`: the reader leaves after the first line.
  RunOptions options;
  options.emulator = "latency=2000";
  options.adjust = [](reattach_test::ProcessRequest& request) { request.close_stdout_after = 1; };
  const ProcessResult result = run({package_, "--call", "run", "--repeat", "100000"}, options);
  EXPECT_EQ(result.exit_status, 141) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("interrupted")));
  EXPECT_THAT(result.err, Not(HasSubstr("error")));
  const nlohmann::json report = card_report();
  expect_released(report);
}

TEST_F(Interrupt, ALaterOrADifferentSignalEndsTheProcessAtOnce) {
  // The run waits for an input that never ends, so the first signal's stop
  // has no safe point to act on; only the last signal below ends the process.
  const struct {
    const char* name;
    std::vector<reattach_test::SignalStep> signals;
    int ended_by;
  } cases[] = {
      {"the same signal again, more than a second later",
       {{SIGINT, "using the emulated TAV card", 100ms}, {SIGINT, "", 1500ms}},
       SIGINT},
      {"SIGINT right after SIGTERM",
       {{SIGTERM, "using the emulated TAV card", 100ms}, {SIGINT, "", 50ms}},
       SIGINT},
      // A repeat within the second (a process group signalled at once) is
      // the same request, so the signal after it is what ends the process.
      {"a repeat at once, then the same signal later",
       {{SIGTERM, "using the emulated TAV card", 100ms},
        {SIGTERM, "", 0ms},
        {SIGTERM, "", 300ms},
        {SIGHUP, "", 300ms}},
       SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.standard_input = "";
    const std::vector<reattach_test::SignalStep> signals = c.signals;
    options.adjust = [&signals](reattach_test::ProcessRequest& request) {
      request.hold_standard_input = true;
      request.signals = signals;
    };
    const ProcessResult result = run({package_, "--call", "run=-"}, options);
    // Every one was sent: none before the last ended the process.
    EXPECT_EQ(result.signals_sent, c.signals.size()) << result.err;
    EXPECT_EQ(result.exit_status, -1) << result.err;
    EXPECT_EQ(result.term_signal, c.ended_by) << result.err;
  }
}

// `timeout` signals the tool and then its whole process group: two signals
// at once, which must be one stop. Many rounds, on a load and on a long run:
// every time the run unwinds, and the trace and the recording are whole,
// with no temporary left.
TEST_F(Interrupt, TimeoutSignallingTheProcessAndItsGroupIsOneStop) {
  const std::string big = write_package("sixteen-batches.tavexe", application(1024));
  const struct {
    const char* name;
    std::string package;
    std::vector<std::string> args;
    const char* emulator;
    const char* after;  // timeout's duration
  } stages[] = {
      {"a load", big, {"--call", "run"}, "latency=100000", "1"},
      {"a long run of invocations",
       package_,
       {"--call", "run", "--repeat", "1000000", "--output-dir", "out"},
       "latency=2000",
       "2.5"},
  };
  constexpr int ROUNDS = 8;
  for (const auto& stage : stages) {
    for (int round = 0; round < ROUNDS; ++round) {
      SCOPED_TRACE(std::string(stage.name) + ", round " + std::to_string(round));
      // Half the rounds say what the tool exited with, half what timeout does.
      const bool preserve = round % 2 == 1;
      std::filesystem::remove_all(dir_ / "out");
      std::filesystem::create_directory(dir_ / "out");
      std::filesystem::remove(dir_ / "trace.json");
      std::filesystem::remove(dir_ / "run.tavrec");
      RunOptions options;
      options.emulator = stage.emulator;
      options.environment = {{"TAV_LOG", "info"},
                             {"TAV_TRACE", (dir_ / "trace.json").string()},
                             {"TAV_RECORD", (dir_ / "run.tavrec").string()}};
      options.adjust = [&](reattach_test::ProcessRequest& request) {
        std::vector<std::string> args = {"--signal=TERM", "--kill-after=20"};
        if (preserve) args.push_back("--preserve-status");
        args.push_back(stage.after);
        args.push_back(request.program);
        args.insert(args.end(), request.args.begin(), request.args.end());
        request.program = "/usr/bin/timeout";
        request.args = args;
      };
      std::vector<std::string> args = {stage.package};
      args.insert(args.end(), stage.args.begin(), stage.args.end());
      const ProcessResult result = run(args, options);

      EXPECT_EQ(result.exit_status, preserve ? 128 + SIGTERM : 124) << result.err;
      // The tool unwound and said why, rather than dying of the second signal.
      EXPECT_THAT(result.err, testing::EndsWith("tavrun: interrupted by SIGTERM\n"));
      EXPECT_THAT(result.err, Not(HasSubstr("error:")));
      expect_released(card_report());
      const nlohmann::json events = trace();
      ASSERT_TRUE(events.is_object()) << "the trace is not whole";
      EXPECT_FALSE(events["traceEvents"].empty());
      EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "run.tavrec"));
      reattach_test::ProcessRequest check;
      check.program = TAVREC_PATH;
      check.args = {"check", (dir_ / "run.tavrec").string()};
      const ProcessResult checked = reattach_test::run_process(check);
      EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
      EXPECT_THAT(entries(dir_), Not(testing::Contains(testing::EndsWith(".partial"))));
      EXPECT_TRUE(hidden_entries(dir_).empty()) << testing::PrintToString(entries(dir_));
      EXPECT_TRUE(hidden_entries(dir_ / "out").empty());
      if (stage.package == big) {
        EXPECT_THAT(result.err, Not(HasSubstr("application loaded")));
      } else {
        EXPECT_FALSE(report_lines(result.out).empty()) << result.err;
      }
    }
  }
}

}  // namespace
}  // namespace tavrun_test
