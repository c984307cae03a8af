// tavrun's standard output is checked: a full device is an error (message,
// exit 1), a reader that is gone ends the run quietly with 141; either way
// the card is released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Each case is run twice: once with standard output on /dev/full, where writes fail with "no
// space", and once with standard output closed by its reader before anything is read. Only cases
// that open the card check that it was released.
TEST_F(Tavrun, StandardOutputThatCannotBeWrittenIsAnError) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool opens_card;
  } cases[] = {
      {"report lines", {"--call", "run"}, true},
      {"JSON report", {"--call", "run", "--json"}, true},
      {"call list", {"--list"}, false},
      {"help", {"--help"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {package_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    {
      SCOPED_TRACE(std::string(c.name) + " to /dev/full");
      RunOptions options;
      options.adjust = [](reattach_test::ProcessRequest& r) { r.stdout_path = "/dev/full"; };
      const ProcessResult result = run(args, options);
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_THAT(result.err,
                  testing::EndsWith("tavrun: cannot write to standard output: No space left on "
                                    "device\n"));
      if (c.opens_card) expect_released(card_report());
    }
    {
      SCOPED_TRACE(std::string(c.name) + " to a pipe nobody reads");
      RunOptions options;
      options.adjust = [](reattach_test::ProcessRequest& r) { r.close_stdout_after = 0; };
      const ProcessResult result = run(args, options);
      // 141 is 128 plus SIGPIPE. tavrun must exit normally with that status, which the zero
      // term_signal shows, rather than being killed by the signal.
      EXPECT_EQ(result.exit_status, 141) << result.err;
      EXPECT_EQ(result.term_signal, 0);
      // A vanished reader is not reported as an error, and not reported as an interruption either.
      EXPECT_THAT(result.err, Not(HasSubstr("standard output")));
      EXPECT_THAT(result.err, Not(HasSubstr("interrupted")));
      if (c.opens_card) expect_released(card_report());
    }
  }
}

}  // namespace
}  // namespace tavrun_test
