// The built reattach tool run as a user runs it, on the emulated card: the
// passing run, a failure at each stage, and the logging environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <ranges>

#include "scenario.hpp"
#include "tav_fixtures/package_writer.hpp"

namespace reattach_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Zero when the emulated kernel saw no request of that name, so a run that stopped before any
// attach reads as 0 without a missing key.
int request_count(const nlohmann::json& report, const std::string& name) {
  const nlohmann::json& requests = report["requests"];
  return requests.contains(name) ? requests[name].get<int>() : 0;
}

class Reattach : public Scenario {};

// The passing run must also leave the card unfaulted and everything released.
TEST_F(Reattach, PassingRunReportsEachCallAndThePassLine) {
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, PASS_OUTPUT);
  EXPECT_THAT(result.err, HasSubstr("WARN"));
  EXPECT_THAT(result.err, HasSubstr("application loaded and initial synchronization completed"));
  EXPECT_THAT(result.err, Not(HasSubstr("Error:")));
  nlohmann::json exit_report = report();
  expect_released(exit_report);
  EXPECT_FALSE(exit_report["faulted"].get<bool>()) << exit_report["fault_reason"];
}

// The request is built by hand with only the emulator and SDK root set, to show extra arguments
// change nothing in output or status.
TEST_F(Reattach, IgnoresCommandLineArguments) {
  ProcessRequest request;
  request.program = REATTACH_PATH;
  request.args = {"--help", "extra"};
  request.working_directory = dir_.string();
  request.environment = {{"TAV_EMULATOR", "virtual-clock"},
                      {"TREMAL_SDK_ENABLED", sdk_root_.string()}};
  ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, PASS_OUTPUT);
}

// The package is read before any device request, so a missing file ends the run with attach never
// requested.
TEST_F(Reattach, MissingPackageIsReportedBeforeTheDeviceIsOpened) {
  remove_package();
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(last_line(result.err),
            "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(request_count(report(), "attach"), 0);
}

// Schema version 4 makes the package header incompatible; the run ends before the device is
// touched.
TEST_F(Reattach, BrokenPackageHeaderEndsTheRun) {
  tav_fixtures::WriteOptions options;
  options.header.schema_version = 4;
  write_package_bytes(tav_fixtures::encode_package(small_application(), options));
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(last_line(result.err), "Error: Invalid(\"incompatible package header\")");
  EXPECT_EQ(request_count(report(), "attach"), 0);
}

// The configuration image is read before Runtime::open, so its absence also leaves attach at zero.
TEST_F(Reattach, MissingConfigurationImageLeavesTheDeviceUnopened) {
  std::filesystem::remove(dir_ / "r340-init.tavcfg");
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(last_line(result.err), StartsWith("Error: Os { code: 2, kind: NotFound"));
  // The package was read (its event is logged); the device was not opened.
  EXPECT_THAT(result.err, HasSubstr("application package read"));
  EXPECT_EQ(request_count(report(), "attach"), 0);
}

// Unsetting the variable fails only after Runtime::open, shown by one attach request; the card
// must still be released on that exit.
TEST_F(Reattach, SdkRootIsLookedAtOnlyAfterTheDeviceIsConfigured) {
  ProcessResult result = run("virtual-clock", {{"TREMAL_SDK_ENABLED", std::nullopt}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(last_line(result.err), "Error: NotPresent");
  nlohmann::json exit_report = report();
  EXPECT_EQ(request_count(exit_report, "attach"), 1);
  expect_released(exit_report);
}

TEST_F(Reattach, SdkRootThatIsNotUnicodeIsShownRaw) {
  // The byte 0xFF is not valid UTF-8, so quoted_raw prints it as \xFF while the rest of the path
  // stays plain text.
  ProcessResult result = run("virtual-clock", {{"TREMAL_SDK_ENABLED", "/opt/sd\xffk"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(last_line(result.err), "Error: NotUnicode(\"/opt/sd\\xFFk\")");
}

TEST_F(Reattach, SdkRootIsUsedExactlyAsGiven) {
  // A trailing slash doubles the separator, which the file system accepts.
  ProcessResult slash = run("virtual-clock", {{"TREMAL_SDK_ENABLED", sdk_root_.string() + "/"}});
  EXPECT_EQ(slash.exit_status, 0) << slash.err;
  // A root that names no SDK fails on the bootloader read.
  ProcessResult wrong = run("virtual-clock", {{"TREMAL_SDK_ENABLED", dir_.string()}});
  // With the test directory as root the bootloader file is not found, giving an OS NotFound error.
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_THAT(last_line(wrong.err), StartsWith("Error: Os { code: 2, kind: NotFound"));
}

TEST_F(Reattach, LoadFailurePrintsNoReportLine) {
  // The card never answers the first batch.
  ProcessResult result = run("virtual-clock,stuck-mark=0x302c:1");
  // A load that times out ends the run before any report line is written.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(last_line(result.err), StartsWith("Error: Timeout("));
  expect_released(report());
}

TEST_F(Reattach, FailingSecondAttachInvokesNothing) {
  tav_package::Application app = small_application();
  // Buffer attachments: the loader's transport, then one per page for the
  // session's start, its first attach and its second attach.
  std::size_t pages = app.host_exchange.attach_order.size();
  // With three pages this is 1 + 6 + 1 = 8: one for the loader's transport, three for the start,
  // three for the first attach, then the second attach's first page.
  std::size_t second_attach_first_page = 1 + 2 * pages + 1;
  ProcessResult result =
      run("virtual-clock,fail=attach-buffer:" + std::to_string(second_attach_first_page) + ":EIO");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(last_line(result.err), StartsWith("Error: Io { operation: \"attach host buffer\""));
  expect_released(report());
}

TEST_F(Reattach, FailureInTheSecondRunKeepsTheEarlierReportLines) {
  ProcessResult passing = run();
  ASSERT_EQ(passing.exit_status, 0) << passing.err;
  // The last mark the card answers belongs to the second "run".
  const nlohmann::json last = report()["marks_answered"].back();
  std::string stuck = fmt::format("virtual-clock,stuck-mark=0x{:x}:{}:{}",
                                  last["offset"].get<std::uint32_t>(),
                                  last["mark"].get<std::uint32_t>(),
                                  last["occurrence"].get<std::uint64_t>());
  ProcessResult result = run(stuck);
  EXPECT_EQ(result.exit_status, 1) << stuck;
  // The lines for "initialize" and the first "run" were written before the second "run" waited on
  // the withheld mark, so they stay in the output.
  EXPECT_EQ(result.out, "initialize: 4 output bytes\nrun: 16 output bytes\n");
  EXPECT_THAT(last_line(result.err), StartsWith("Error: Timeout(\"host call run phase"));
  expect_released(report());
}

TEST_F(Reattach, MissingCallIsAnErrorNotAnInvocation) {
  struct Case {
    const char* removed;
    const char* expected_out;
  };
  // Each call is looked up just before it is invoked, so removing "run" still lets "initialize"
  // print its line, while removing "initialize" prints nothing.
  for (const Case& c : {Case{"initialize", ""}, Case{"run", "initialize: 4 output bytes\n"}}) {
    tav_package::Application app = small_application();
    std::erase_if(app.host_exchange.calls,
                  [&](const tav_package::HostCall& call) { return call.name == c.removed; });
    write_package(app);
    ProcessResult result = run();
    EXPECT_EQ(result.exit_status, 1) << c.removed;
    EXPECT_EQ(result.out, c.expected_out) << c.removed;
    EXPECT_EQ(last_line(result.err), fmt::format("Error: MissingHostCall(\"{}\")", c.removed));
    expect_released(report());
  }
}

TEST_F(Reattach, JsonLogLinesParse) {
  ProcessResult result = run("virtual-clock", {{"TAV_LOG_FORMAT", "json"}, {"TAV_LOG", "trace"}});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> all = lines(result.err);
  ASSERT_FALSE(all.empty());
  for (const std::string& line : all) {
    // ordered_json keeps each line's key order, which the check that "timestamp" comes first
    // relies on.
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_EQ(parsed.begin().key(), "timestamp") << line;
    EXPECT_FALSE(parsed.contains("target"));
    EXPECT_TRUE(parsed["fields"].contains("message"));
  }
  // Only the lowercase value selects JSON; "JSON" leaves plain text with no braces.
  ProcessResult upper = run("virtual-clock", {{"TAV_LOG_FORMAT", "JSON"}});
  EXPECT_EQ(upper.err.find('{'), std::string::npos) << "JSON selects plain text";
}

TEST_F(Reattach, NoColorRemovesStylingOnlyWhenNonEmpty) {
  // An empty NO_COLOR counts as unset and keeps the escape sequences, while a non-empty value
  // removes them.
  EXPECT_EQ(run("virtual-clock", {{"NO_COLOR", "1"}}).err.find('\x1b'), std::string::npos);
  EXPECT_NE(run("virtual-clock", {{"NO_COLOR", ""}}).err.find('\x1b'), std::string::npos);
}

TEST_F(Reattach, LogFilterFollowsTavLog) {
  auto levels = [](const std::string& err) {
    std::set<std::string> seen;
    for (const std::string& line : lines(err)) {
      for (const char* level : {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"}) {
        if (line.find(level) != std::string::npos) seen.insert(level);
      }
    }
    return seen;
  };
  ProcessResult unset = run();
  // A filter that does not parse gives the same levels as no filter at all.
  ProcessResult garbage = run("virtual-clock", {{"TAV_LOG", "not a directive"}});
  EXPECT_EQ(levels(unset.err), levels(garbage.err));
  EXPECT_TRUE(levels(unset.err).contains(" INFO"));
  EXPECT_FALSE(levels(unset.err).contains("DEBUG"));

  // An empty TAV_LOG silences standard error entirely while the run still passes.
  ProcessResult empty = run("virtual-clock", {{"TAV_LOG", ""}});
  EXPECT_EQ(empty.exit_status, 0);
  EXPECT_EQ(empty.err, "");

  // The per-target directive turns on debug events for tav_driver while "off" hides the tool's own
  // package-reading event.
  ProcessResult driver_debug = run("virtual-clock", {{"TAV_LOG", "off,tav_driver=debug"}});
  EXPECT_TRUE(levels(driver_debug.err).contains("DEBUG"));
  EXPECT_THAT(driver_debug.err, Not(HasSubstr("reading application package")));
}

}  // namespace
}  // namespace reattach_test
