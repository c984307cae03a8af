// The progress line while the application loads: drawn on standard error
// when it is a terminal, wiped when the load ends; absent otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr std::string_view WIPE = "\r\x1b[K";

class Progress : public Tavrun {
 protected:
  void SetUp() override {
    Tavrun::SetUp();
    // Two loader batches.
    package_ = write_package("two-batches.tavexe", application(128));
  }
};

TEST_F(Progress, LineOnATerminalCountsBatchesAndIsWipedWhenTheLoadEnds) {
  if (const auto why = reattach_test::terminal_unavailable()) GTEST_SKIP() << *why;
  RunOptions options;
  options.stderr_terminal = true;
  const ProcessResult result = run({package_, "--call", "run"}, options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::string& err = result.err;
  const std::size_t first = err.find("loading application: batch 0/2, 0/128 tiles");
  const std::size_t second = err.find("loading application: batch 1/2, 64/128 tiles, ");
  const std::size_t last = err.find("loading application: batch 2/2, 128/128 tiles, ");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  ASSERT_NE(last, std::string::npos) << err;
  EXPECT_LT(first, second);
  EXPECT_LT(second, last);
  EXPECT_THAT(err.substr(last), testing::ContainsRegex("tiles, [0-9]+ tiles/s\r"));
  // Each drawing starts by wiping the line; after the last one the line is
  // wiped once more, before the session starts.
  const std::size_t wiped = err.find(WIPE, last);
  const std::size_t session = err.find("starting host exchange session");
  ASSERT_NE(wiped, std::string::npos);
  ASSERT_NE(session, std::string::npos);
  EXPECT_LT(wiped, session);
  EXPECT_EQ(err.find("loading application: batch", wiped), std::string::npos);
  // Standard output is untouched by it.
  EXPECT_EQ(report_lines(result.out).size(), 1u);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST_F(Progress, LineIsWipedWhenTheLoadFails) {
  if (const auto why = reattach_test::terminal_unavailable()) GTEST_SKIP() << *why;
  RunOptions options;
  options.stderr_terminal = true;
  // The card never acknowledges the second batch.
  options.emulator = "virtual-clock,stuck-mark=0x302c:1:2";
  const ProcessResult result = run({package_}, options);
  EXPECT_EQ(result.exit_status, 1);
  const std::size_t drawn = result.err.find("loading application: batch 1/2");
  ASSERT_NE(drawn, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("batch 2/2"), std::string::npos);
  const std::size_t wiped = result.err.find(WIPE, drawn);
  const std::size_t error = result.err.find("error: load of package " + package_ +
                                            " on /dev/tav0: bootloader batch 1: device timeout: ");
  ASSERT_NE(wiped, std::string::npos);
  ASSERT_NE(error, std::string::npos) << result.err;
  EXPECT_LT(wiped, error);
}

TEST_F(Progress, NoLineWhenQuietOrNotATerminal) {
  const struct {
    const char* name;
    bool terminal;
    std::vector<std::string> extra;
  } cases[] = {{"quiet on a terminal", true, {"--quiet"}}, {"a pipe", false, {}}};
  const std::optional<std::string> no_terminal = reattach_test::terminal_unavailable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.terminal && no_terminal) continue;
    RunOptions options;
    options.stderr_terminal = c.terminal;
    std::vector<std::string> args = {package_, "--call", "run"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult result = run(args, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("application loaded"));
    EXPECT_THAT(result.err, Not(HasSubstr("loading application: batch")));
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  }
  // The pipe case ran; the terminal one could not.
  if (no_terminal) GTEST_SKIP() << "quiet on a terminal: " << *no_terminal;
}

}  // namespace
}  // namespace tavrun_test
