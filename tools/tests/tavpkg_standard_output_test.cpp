// tavpkg's standard output is checked for every command: a full device is an
// error (a message naming the command, exit 1; 2 for diff, whose 1 means
// "different"), a reader that is gone ends it quietly with 141.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "process.hpp"
#include "tavpkg_process.hpp"

namespace tavpkg_testing {
namespace {

using testing::HasSubstr;
using testing::Not;

class TavpkgStandardOutput : public TavpkgProcess {
 protected:
  // Builds a request with the tool, the given arguments and the fixture's directory as working
  // directory, then hands it to redirect so the caller can change only how standard output is
  // handled before the process runs.
  reattach_test::ProcessResult run_to(
      const std::vector<std::string>& args,
      const std::function<void(reattach_test::ProcessRequest&)>& redirect) {
    reattach_test::ProcessRequest request;
    request.program = tavpkg().string();
    request.args = args;
    request.working_directory = dir_.string();
    redirect(request);
    return reattach_test::run_process(request);
  }
};

TEST_F(TavpkgStandardOutput, FullDeviceIsAnErrorAndAGoneReaderEndsQuietly) {
  const std::string pkg = path("app.tavexe").string();
  // Every case reads this package, so the test stops here if it cannot be made.
  ASSERT_EQ(run("make-package " + pkg + " --tiles 64").status, 0);
  const struct {
    const char* command;
    std::vector<std::string> args;
    // Exit status expected when output goes to a full device: 2 for diff, whose 1 already means
    // the packages differ.
    int full_status;
  } cases[] = {
      {"show", {"show", pkg}, 1},
      {"show", {"show", pkg, "--json"}, 1},
      {"check", {"check", pkg}, 1},
      {"profile", {"profile", pkg}, 1},
      {"profile", {"profile", pkg, "--trace", path("plans.json").string()}, 1},
      {"make-config", {"make-config", path("init.tavcfg").string()}, 1},
      {"diff", {"diff", pkg, pkg}, 2},
      {"check", {"check", "--help"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const reattach_test::ProcessResult full =
        run_to(c.args, [](reattach_test::ProcessRequest& r) { r.stdout_path = "/dev/full"; });
    EXPECT_EQ(full.exit_status, c.full_status) << full.err;
    EXPECT_THAT(
        full.err,
        testing::EndsWith(fmt::format(
            "tavpkg {}: cannot write to standard output: No space left on device\n", c.command)));
    const reattach_test::ProcessResult gone =
        run_to(c.args, [](reattach_test::ProcessRequest& r) { r.close_stdout_after = 0; });
    // 141 is 128 plus SIGPIPE's number; term_signal being 0 means the tool exits with that status
    // itself instead of being killed by the signal.
    EXPECT_EQ(gone.exit_status, 141) << gone.err;
    EXPECT_EQ(gone.term_signal, 0);
    EXPECT_THAT(gone.err, Not(HasSubstr("standard output")));
  }
}

// Top-level --help names no command, so the message prefix is plain "tavpkg:".
TEST_F(TavpkgStandardOutput, HelpToAFullDeviceIsAnError) {
  const reattach_test::ProcessResult full =
      run_to({"--help"}, [](reattach_test::ProcessRequest& r) { r.stdout_path = "/dev/full"; });
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_THAT(full.err, HasSubstr("tavpkg: cannot write to standard output"));
}

}  // namespace
}  // namespace tavpkg_testing
