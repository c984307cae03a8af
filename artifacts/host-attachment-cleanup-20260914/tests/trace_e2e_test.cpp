// TAV_TRACE on the built reattach tool: the trace file of a passing run, of
// the canonical run on the real clock, of failing runs, and what an empty or
// unwritable path does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace_checks.hpp"
#include "scenario.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/canonical.hpp"

namespace reattach_test {
namespace {

using tav_trace_checks::Json;
using tav_trace_checks::named;
using tav_trace_checks::pid_of;
using tav_trace_checks::slices;
using testing::HasSubstr;
using testing::Not;

// The process name the card's events carry in the trace; pid_of looks it up to separate card
// events from the host's.
constexpr const char* CARD = "TAV card (emulated)";

class ReattachTrace : public Scenario {
 protected:
  std::filesystem::path trace_path() const { return dir_ / "trace.json"; }

  ProcessResult run_traced(const std::string& emulator = "virtual-clock") {
    // Removing the previous trace first means trace() fails on a run that wrote nothing, instead
    // of reading a stale file.
    std::filesystem::remove(trace_path());
    return run(emulator, {{"TAV_TRACE", trace_path().string()}});
  }

  Json trace() const {
    std::ifstream in(trace_path());
    // A missing file is only a non-fatal failure; parsing still goes on with whatever was read.
    EXPECT_TRUE(in) << "no trace at " << trace_path();
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }
};

// Each value is kept as its JSON dump, so strings keep their quotes ("\"run\"") while numbers stay
// bare ("1"), which is the form the expectations compare.
std::vector<std::string> args_of(const std::vector<Json>& events, const char* name) {
  std::vector<std::string> found;
  for (const Json& event : events) found.push_back(event["args"][name].dump());
  return found;
}

TEST_F(ReattachTrace, PassingRunShowsTheHostStepsAndTheCardsSide) {
  ProcessResult result = run_traced();
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, PASS_OUTPUT);
  const Json written = trace();
  tav_trace_checks::expect_viewable(written);
  const auto host_pid = pid_of(written, "reattach");
  const auto card_pid = pid_of(written, CARD);
  ASSERT_TRUE(host_pid && card_pid);

  const std::vector<Json> host = slices(written, *host_pid);
  for (const char* step :
       {"read package", "validate package", "open device", "initialize device", "mailbox exchange",
        "replay configuration", "load application", "install bootloader", "start session"}) {
    EXPECT_EQ(named(host, step).size(), 1u) << step;
  }
  EXPECT_EQ(named(host, "batch").size(), 1u);
  // Three attach pages, matching the three invocations and the three captures of outputs checked
  // below.
  EXPECT_EQ(named(host, "attach pages").size(), 3u);
  const std::vector<Json> invocations = named(host, "invoke");
  EXPECT_THAT(args_of(invocations, "call"),
              testing::ElementsAre("\"initialize\"", "\"run\"", "\"run\""));
  // The invocation number counts per call name: initialize is 1, the first run is 1, and the
  // second run is 2.
  EXPECT_THAT(args_of(invocations, "invocation"), testing::ElementsAre("1", "1", "2"));
  for (const Json& invoke : invocations) {
    EXPECT_TRUE(invoke["args"].contains("mode"));
    EXPECT_FALSE(invoke["args"].contains("error"));
  }
  EXPECT_FALSE(named(host, "phase").empty());
  EXPECT_EQ(named(host, "capture outputs").size(), 3u);

  // The card served each call's phases, reading inputs and writing outputs.
  const std::vector<Json> card = slices(written, *card_pid);
  // Only card events with a phase argument are counted. Their bytes_written add up to 4 + 16 + 16
  // = 36, the output sizes that PASS_OUTPUT prints.
  std::uint64_t written_bytes = 0;
  std::set<std::string> calls;
  for (const Json& event : card) {
    if (!event["args"].contains("phase")) continue;
    calls.insert(event["args"]["call"].get<std::string>());
    written_bytes += event["args"]["bytes_written"].get<std::uint64_t>();
  }
  EXPECT_EQ(calls, (std::set<std::string>{"initialize", "run"}));
  EXPECT_EQ(written_bytes, 4u + 16u + 16u);
  EXPECT_EQ(named(card, "batch 0").size(), 1u);
}

TEST_F(ReattachTrace, CanonicalRunOnTheRealClockAddsUpAndStaysSmall) {
  // The full canonical application, without the 64-tile cut of small_application(). It still needs
  // the descriptor placed before writing.
  tav_package::Application app = tav_fixtures::canonical_application();
  ASSERT_TRUE(tav_emulator::place_host_exchange_descriptor(app).has_value());
  write_package(app);
  ProcessResult result = run_traced("real-clock");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, PASS_OUTPUT);
  // Checks that the trace of a whole canonical run on the real clock stays within 5 MiB.
  EXPECT_LE(std::filesystem::file_size(trace_path()), 5u * 1024 * 1024);

  const Json written = trace();
  tav_trace_checks::expect_viewable(written);
  const std::vector<Json> host = slices(written, *pid_of(written, "reattach"));
  const std::vector<Json> loads = named(host, "load application");
  ASSERT_EQ(loads.size(), 1u);
  const std::vector<Json> batches = named(host, "batch");
  // The canonical load is expected in 23 batches. Each batch lies inside the load, carries its own
  // index 0 to 22, and starts no earlier than the previous batch ends.
  ASSERT_EQ(batches.size(), 23u);
  double batch_time = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_TRUE(tav_trace_checks::within(batches[i], loads[0])) << i;
    EXPECT_EQ(batches[i]["args"]["batch"], i);
    if (i > 0) {
      EXPECT_GE(batches[i]["ts"].get<double>(), tav_trace_checks::end_of(batches[i - 1]));
    }
    batch_time += batches[i]["dur"].get<double>();
  }
  EXPECT_GT(batch_time, 0.0);
  // Because the batches neither overlap nor leave the load, their summed durations cannot exceed
  // the load's duration.
  EXPECT_LE(batch_time, loads[0]["dur"].get<double>());
  // The three marks follow the last batch, in order, inside the load.
  double after = tav_trace_checks::end_of(batches.back());
  for (const char* step : {"before execute sentinel", "execute mark", "final mark"}) {
    const std::vector<Json> found = named(host, step);
    ASSERT_EQ(found.size(), 1u) << step;
    EXPECT_GE(found[0]["ts"].get<double>(), after) << step;
    EXPECT_TRUE(tav_trace_checks::within(found[0], loads[0])) << step;
    after = tav_trace_checks::end_of(found[0]);
  }
  // Host and card share one clock: each batch the card received lies inside
  // the host's span of that batch.
  const std::vector<Json> card = slices(written, *pid_of(written, CARD));
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // The card's span for batch i is named "batch i", and it must fall inside the host's span of
    // the same index.
    const std::vector<Json> received = named(card, "batch " + std::to_string(i));
    ASSERT_EQ(received.size(), 1u) << i;
    EXPECT_TRUE(tav_trace_checks::within(received[0], batches[i])) << i;
  }
}

TEST_F(ReattachTrace, InjectedFaultWritesTheFailedSpanAndTheCardsReason) {
  // Injects a stuck mark into the emulator. The run must fail, and the trace is still written.
  ProcessResult result = run_traced("virtual-clock,stuck-mark=0x3030:1:3");
  ASSERT_EQ(result.exit_status, 1);
  const Json written = trace();
  tav_trace_checks::expect_viewable(written);
  const std::vector<Json> host = slices(written, *pid_of(written, "reattach"));
  std::vector<Json> failed;
  for (const Json& event : host) {
    // Any host event carrying an error argument is collected, and each one must mention a device
    // timeout.
    if (event["args"].contains("error")) failed.push_back(event);
  }
  ASSERT_FALSE(failed.empty());
  for (const Json& event : failed) {
    EXPECT_THAT(event["args"]["error"].get<std::string>(), HasSubstr("device timeout"))
        << event.dump();
  }
  const std::vector<Json> waits = named(host, "mark wait");
  ASSERT_FALSE(waits.empty());
  // succeeded is compared against the string "false", so the trace records the value as a string,
  // not a boolean.
  EXPECT_EQ(waits.back()["args"]["succeeded"], "false");
  EXPECT_EQ(waits.back()["args"]["register"], "0x3030");

  bool fault = false;
  // The card fault is searched as an instant event ("ph" "i") in the raw event list. It must sit
  // on the card's pid.
  for (const Json& event : written["traceEvents"]) {
    if (event["ph"] == "i" && event["name"] == "card fault") {
      fault = true;
      EXPECT_EQ(event["pid"], *pid_of(written, CARD));
      EXPECT_THAT(event["args"]["reason"].get<std::string>(), HasSubstr("never cleared"));
    }
  }
  EXPECT_TRUE(fault);
}

TEST_F(ReattachTrace, WithoutTheEmulatorThereIsNoCardProcess) {
  // The request is built by hand instead of through run(): TAV_EMULATOR is given as nullopt, not
  // as emulator settings, and no report path is added.
  ProcessRequest request;
  request.program = REATTACH_PATH;
  request.working_directory = dir_.string();
  request.environment = {{"TAV_EMULATOR", std::nullopt},
                         {"TAV_TRACE", trace_path().string()},
                         {"TREMAL_SDK_ENABLED", sdk_root_.string()}};
  ProcessResult result = run_process(request);
  // With no device, the tool exits 1, yet it must still write a viewable trace.
  ASSERT_EQ(result.exit_status, 1) << "no card at /dev/tav0 is expected here";
  const Json written = trace();
  tav_trace_checks::expect_viewable(written);
  EXPECT_FALSE(pid_of(written, CARD).has_value());
  const std::vector<Json> host = slices(written, *pid_of(written, "reattach"));
  const std::vector<Json> opened = named(host, "open device");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0]["args"]["error"].get<std::string>(), HasSubstr("open TAV device"));
  // A failed open must leave no load step in the trace.
  EXPECT_TRUE(named(host, "load application").empty());
}

TEST_F(ReattachTrace, UnwritablePathWarnsOnceAndChangesNothingElse) {
  // The untraced run is the baseline. The traced run's only difference is a trace path whose
  // directory does not exist.
  ProcessResult plain = run();
  ProcessResult traced =
      run("virtual-clock", {{"TAV_TRACE", (dir_ / "missing" / "trace.json").string()}});
  EXPECT_EQ(traced.exit_status, plain.exit_status);
  EXPECT_EQ(traced.out, plain.out);
  const std::vector<std::string> err = lines(traced.err);
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& line) {
                            return line.find("WARN") != std::string::npos &&
                                   line.find("could not write trace file") != std::string::npos;
                          }),
            1);
  // Besides the exactly one warning line, standard error must be otherwise as long as the
  // baseline's.
  EXPECT_EQ(err.size(), lines(plain.err).size() + 1);
}

TEST_F(ReattachTrace, EmptyPathRecordsNothing) {
  // An empty TAV_TRACE must still pass with the usual output.
  ProcessResult result = run("virtual-clock", {{"TAV_TRACE", ""}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, PASS_OUTPUT);
  // Recording to an empty path would end in a failed write at exit.
  EXPECT_THAT(result.err, Not(HasSubstr("could not write trace file")));
}

}  // namespace
}  // namespace reattach_test
