// What tavrun invokes and keeps: every output equals the emulated card's
// documented output formula, whole-call and streaming, for repeated
// invocations and for each form of input.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

// Adds nothing to Tavrun, so each test starts from the prepared temporary directory, the 64-tile
// package in package_ with its model in app_, and the run() launcher.
class Outputs : public Tavrun {};

// One invocation as the report and the output directory show it, against
// the formula for `input`.
void expect_invocation(const ReportLine& line, const fs::path& out_dir,
                       const tav_package::Application& app, const std::string& call,
                       std::uint32_t invocation, const Bytes& input, const std::string& mode) {
  // Every failure inside this helper is labelled with the call and invocation, e.g. "run
  // invocation 3", because the same helper is reached from loops and long sequences.
  SCOPED_TRACE(fmt::format("{} invocation {}", call, invocation));
  const Bytes expected = predicted_output(app, call, input, invocation);
  // An empty prediction would let the size and file checks below pass against an empty or missing
  // file. ASSERT stops only this helper, not the calling test.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(line.call, call);
  EXPECT_EQ(line.invocation, invocation);
  EXPECT_EQ(line.mode, mode);
  // input_bytes is what the card received. For a call given no input file this is the zero-filled
  // size of the call's input, not zero.
  EXPECT_EQ(line.input_bytes, input.size());
  EXPECT_EQ(line.output_bytes, expected.size());
  EXPECT_EQ(line.digest, hex_digest(expected));
  // Kept outputs are named "<call>.<invocation>.bin", e.g. "stream.2.bin". If the file is absent
  // the stream fails, kept stays empty, and the comparison below fails instead of throwing.
  std::ifstream in(out_dir / fmt::format("{}.{}.bin", call, invocation), std::ios::binary);
  const Bytes kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, expected);
}

TEST_F(Outputs, EveryCallOfTheCanonicalPackageMatchesTheFormula) {
  // The full canonical package: all 23 loader batches, then each call twice.
  const tav_package::Application canonical = application(1472);
  const std::string package = write_package("canonical.tavexe", canonical);
  // Different seeds make the two inputs differ, so a call fed the other call's bytes would not
  // match its formula.
  const Bytes run_input = pattern(input_size(canonical, "run"), 1);
  const Bytes stream_input = pattern(input_size(canonical, "stream"), 2);
  ASSERT_EQ(run_input.size(), 16u);
  ASSERT_EQ(stream_input.size(), 96u);
  write_file("run.in", run_input);
  write_file("stream.in", stream_input);
  // The directory is created here before tavrun runs. OutputDirectoryIsCreatedWithItsParents
  // covers tavrun creating it.
  fs::create_directory(dir_ / "out");

  // Each --call is repeated in place before the next one starts. The report therefore reads
  // initialize 1, initialize 2, run 1, run 2, stream 1, stream 2, and initialize is sent no input.
  const ProcessResult result =
      run({package, "--call", "initialize", "--call", "run=run.in", "--call", "stream=stream.in",
           "--repeat", "2", "--output-dir", "out"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<ReportLine> report = report_lines(result.out);
  ASSERT_EQ(report.size(), 6u) << result.out;
  const struct {
    std::string call;
    Bytes input;
    std::string mode;
  } calls[] = {{"initialize", {}, "whole-call"},
               {"run", run_input, "whole-call"},
               {"stream", stream_input, "streaming"}};
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::uint32_t k = 1; k <= 2; ++k) {
      // The index 2*c + k - 1 follows that order. For example, c = 1 and k = 2 gives report[3],
      // the second "run".
      expect_invocation(report[2 * c + k - 1], dir_ / "out", canonical, calls[c].call, k,
                        calls[c].input, calls[c].mode);
    }
  }
  // A later invocation of a call is not a copy of the first.
  EXPECT_NE(report[2].digest, report[3].digest);
  // entries() returns names sorted, so this order is alphabetical rather than the order of
  // writing.
  EXPECT_THAT(entries(dir_ / "out"),
              ElementsAre("initialize.1.bin", "initialize.2.bin", "run.1.bin", "run.2.bin",
                          "stream.1.bin", "stream.2.bin"));
  const nlohmann::json card = card_report();
  expect_released(card);
  // On failure the card's fault_reason is printed next to the flag.
  EXPECT_FALSE(card["faulted"].get<bool>()) << card["fault_reason"];
}

// Invocation numbers belong to the call name across the whole command line, not to each --call.
// The second "run=b.in" therefore continues at 3, and its files do not overwrite run.1.bin or
// run.2.bin.
TEST_F(Outputs, InvocationsOfANameAreCountedAcrossTheWholeRun) {
  const Bytes a = pattern(16, 3);
  const Bytes b = pattern(16, 4);
  write_file("a.in", a);
  write_file("b.in", b);
  fs::create_directory(dir_ / "out");
  const ProcessResult result = run({package_, "--call", "run=a.in", "--call", "stream", "--call",
                                    "run=b.in", "--repeat", "2", "--output-dir", "out"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<ReportLine> report = report_lines(result.out);
  ASSERT_EQ(report.size(), 6u) << result.out;
  // "stream" is named without a file, so its card input is zeros of the call's input size.
  const Bytes zeros(input_size(app_, "stream"), 0);
  expect_invocation(report[0], dir_ / "out", app_, "run", 1, a, "whole-call");
  expect_invocation(report[1], dir_ / "out", app_, "run", 2, a, "whole-call");
  expect_invocation(report[2], dir_ / "out", app_, "stream", 1, zeros, "streaming");
  expect_invocation(report[3], dir_ / "out", app_, "stream", 2, zeros, "streaming");
  expect_invocation(report[4], dir_ / "out", app_, "run", 3, b, "whole-call");
  expect_invocation(report[5], dir_ / "out", app_, "run", 4, b, "whole-call");
  EXPECT_THAT(entries(dir_ / "out"), ElementsAre("run.1.bin", "run.2.bin", "run.3.bin", "run.4.bin",
                                                 "stream.1.bin", "stream.2.bin"));
}

// Three forms are covered: a named file, "-" for standard input, and no argument at all, which
// sends zeros.
TEST_F(Outputs, EachFormOfInputReachesTheCard) {
  const Bytes from_file = pattern(16, 5);
  const Bytes from_stdin = pattern(16, 6);
  write_file("run.in", from_file);
  const struct {
    std::string name;
    std::string argument;
    std::optional<std::string> standard_input;
    Bytes card_input;
  } cases[] = {
      {"file", "run=run.in", std::nullopt, from_file},
      {"standard input", "run=-", std::string(from_stdin.begin(), from_stdin.end()), from_stdin},
      {"zeros", "run", std::nullopt, Bytes(16, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied for each case because every case writes run.1.bin. Without this, a
    // file left by an earlier case could satisfy the check.
    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    RunOptions options;
    options.standard_input = c.standard_input;
    const ProcessResult result =
        run({package_, "--call", c.argument, "--output-dir", "out"}, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::vector<ReportLine> report = report_lines(result.out);
    ASSERT_EQ(report.size(), 1u) << result.out;
    expect_invocation(report[0], dir_ / "out", app_, "run", 1, c.card_input, "whole-call");
  }
}

// Standard input is offered to the whole process, but only "stream=-" names it. The bare "run"
// must still receive zeros.
TEST_F(Outputs, StandardInputFeedsOnlyTheCallThatNamesIt) {
  const Bytes from_stdin = pattern(96, 7);
  fs::create_directory(dir_ / "out");
  RunOptions options;
  options.standard_input = std::string(from_stdin.begin(), from_stdin.end());
  const ProcessResult result =
      run({package_, "--call", "run", "--call", "stream=-", "--repeat", "2", "--output-dir", "out"},
          options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<ReportLine> report = report_lines(result.out);
  // The order is run 1, run 2, stream 1, stream 2. report[1] is not checked here because it
  // repeats report[0]'s input and formula.
  ASSERT_EQ(report.size(), 4u) << result.out;
  // Read once, used for every repetition.
  expect_invocation(report[2], dir_ / "out", app_, "stream", 1, from_stdin, "streaming");
  expect_invocation(report[3], dir_ / "out", app_, "stream", 2, from_stdin, "streaming");
  expect_invocation(report[0], dir_ / "out", app_, "run", 1, Bytes(16, 0), "whole-call");
}

// "new/a/b" is relative to the working directory dir_, and none of its three levels exists
// beforehand.
TEST_F(Outputs, OutputDirectoryIsCreatedWithItsParents) {
  const ProcessResult result =
      run({package_, "--call", "initialize", "--call", "run", "--output-dir", "new/a/b"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(entries(dir_ / "new" / "a" / "b"), ElementsAre("initialize.1.bin", "run.1.bin"));
  EXPECT_EQ(read_file(dir_ / "new" / "a" / "b" / "run.1.bin"),
            predicted_output(app_, "run", Bytes(16, 0), 1));
  // An existing one is used as it is.
  const ProcessResult again = run({package_, "--call", "run", "--output-dir", "new/a/b"});
  ASSERT_EQ(again.exit_status, 0) << again.err;
}

TEST_F(Outputs, WithoutOutputDirectoryNothingIsWritten) {
  // This snapshot is taken before any tavrun run, so the emulator's card report file is not yet in
  // it.
  const std::vector<std::string> before = entries(dir_);
  const ProcessResult result = run({package_, "--call", "run"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<ReportLine> report = report_lines(result.out);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].digest, hex_digest(predicted_output(app_, "run", Bytes(16, 0), 1)));
  std::vector<std::string> after = entries(dir_);
  // The emulated card writes its report into dir_ on every run. That file is removed from the
  // comparison, so any other new entry fails the test.
  std::erase(after, report_path_.filename().string());
  EXPECT_EQ(after, before);
}

// With no --call the package is still loaded and the host exchange session started. Standard
// output stays empty because no invocation produces a report line.
TEST_F(Outputs, WithoutCallsTheApplicationIsOnlyLoaded) {
  const ProcessResult result = run({package_});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_THAT(result.err, testing::HasSubstr("application loaded and initial synchronization"));
  EXPECT_THAT(result.err, testing::HasSubstr("host exchange session started"));
  EXPECT_THAT(result.err, testing::Not(testing::HasSubstr("invoking host exchange call")));
  expect_released(card_report());
}

}  // namespace
}  // namespace tavrun_test
