// What can be judged from the command line, the environment and the package
// is judged before the device is opened, naming the value: a bad option or
// setting is a usage error (2), a package the loader refuses gets the status
// `tavpkg check` gives it, and an invalid TAV_EMULATOR never reaches the
// real card.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class BeforeTheCard : public Tavrun {};

TEST_F(BeforeTheCard, InvalidEmulatorSettingsAreAUsageErrorAndNeverTheRealCard) {
  const struct {
    const char* value;
    std::vector<std::string> args;  // after the package
  } cases[] = {
      {"virtual-clok", {"--call", "run"}},
      {"1,stuck-mark=0x3034", {}},
      {"on,,latency=5", {"--call", "run"}},
      // Even a run that touches no device does not go on with it.
      {"virtual-clok", {"--list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RunOptions options;
    options.environment["TAV_EMULATOR"] = c.value;
    std::vector<std::string> args = {package_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run(args, options);
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(last_line(result.err),
                StartsWith(std::string("error: invalid TAV_EMULATOR value \"") + c.value + "\": "));
    // Said once, by the tool, and no device was tried in the card's place.
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("open TAV device")));
  }
}

TEST_F(BeforeTheCard, ACommandLineTheRunCannotUseIsAUsageErrorNamingTheValue) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the package
    std::string message;            // the one error line on standard error
  } cases[] = {
      {"final mark beyond the register",
       {"--final-mark", "70000"},
       "error: --final-mark needs a number from 0 to 65535, not '70000'"},
      {"call the package does not have",
       {"--call", "run", "--call", "walk"},
       "error: the package has no host call \"walk\" (its calls: \"initialize\", \"run\", "
       "\"stream\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {package_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    std::vector<std::string> errors;
    for (const std::string& line : lines(result.err)) {
      if (line.starts_with("error: ")) errors.push_back(line);
    }
    EXPECT_THAT(errors, testing::ElementsAre(c.message)) << result.err;
    // The card was never opened (no report at all when not even selected).
    const nlohmann::json card = card_report();
    if (!card.is_null()) {
      EXPECT_EQ(request_count(card, "attach"), 0);
    }
  }
}

TEST_F(BeforeTheCard, APackageTheLoaderRefusesGetsTheStatusOfTavpkgCheck) {
  for (const std::uint32_t tiles : {100u, 32u, 2112u}) {
    SCOPED_TRACE(tiles);
    const std::string package = write_package("odd.tavexe", application(tiles));
    reattach_test::ProcessRequest check;
    check.program = TAVPKG_PATH;
    check.args = {"check", package};
    const ProcessResult checked = reattach_test::run_process(check);
    ASSERT_EQ(checked.exit_status, 3) << checked.err;

    const ProcessResult result = run({package, "--call", "run"});
    EXPECT_EQ(result.exit_status, checked.exit_status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(last_line(result.err),
              "error: package " + package +
                  ": valid, but the loader refuses it: it takes complete batches of 64 tiles, at "
                  "most 2048; this package has " +
                  std::to_string(tiles) + " tiles");
    EXPECT_EQ(request_count(card_report(), "attach"), 0);
    // Listing its calls needs no load.
    EXPECT_EQ(run({package, "--list"}).exit_status, 0);
  }
}

}  // namespace
}  // namespace tavrun_test
