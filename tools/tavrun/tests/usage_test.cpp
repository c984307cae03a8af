// tavrun's command line: --help, and every usage error with its exit
// status 2 and message, before anything is read or opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class Usage : public Tavrun {};

TEST_F(Usage, HelpShowsEveryOptionWithItsDefault) {
  const ProcessResult result = run({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  for (const char* text :
       {"--config FILE", "default: r340-init.tavcfg in the working directory", "--bootloader FILE",
        "default: $TREMAL_SDK_ENABLED/bin/tav/tile_bootloader_cc_tav21.elf", "--device PATH",
        "default: /dev/tav0", "--final-mark N", "default: 23", "--call NAME[=INPUT]", "--repeat N",
        "default: 1", "--output-dir DIR", "NAME.K.bin", "--json", "--quiet", "--list",
        "tavrun PACKAGE --list"}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
  // Anywhere on the line, even after something that is not valid.
  EXPECT_EQ(run({"--bogus", "-h"}).out, result.out);
}

TEST_F(Usage, HelpNamesEveryEnvironmentVariableTheToolReads) {
  const ProcessResult result = run({"--help"});
  for (const char* variable : {"TREMAL_SDK_ENABLED", "TAV_EMULATOR", "TAV_LOG", "TAV_LOG_FORMAT",
                               "NO_COLOR", "TAV_TRACE", "TAV_HUGE_PAGES"}) {
    EXPECT_THAT(result.out, HasSubstr(std::string("\n  ") + variable + " ")) << variable;
  }
}

// Every option --help describes is one the parser takes, and the usage line
// shows every option of a run: the three are one table.
TEST_F(Usage, HelpUsageAndParserAgreeOnEveryOption) {
  const ProcessResult help = run({"--help"});
  std::vector<std::string> described;
  for (const std::string& line : lines(help.out)) {
    if (line.starts_with("  --")) {
      described.push_back(line.substr(2, line.find_first_of(" ,", 2) - 2));
    }
  }
  ASSERT_GE(described.size(), 10u) << help.out;
  const std::string usage = help.out.substr(0, help.out.find("\n\n"));
  for (const std::string& option : described) {
    SCOPED_TRACE(option);
    const ProcessResult result = run({"x.tavexe", option, "value"});
    EXPECT_THAT(result.err, Not(HasSubstr("unknown option")));
    if (option != "--help" && option != "--version" && option != "--list") {
      EXPECT_THAT(usage, HasSubstr("[" + option)) << usage;
    }
  }
}

TEST_F(Usage, VersionIsTheProjectsAndAnsweredWhateverElseIsGiven) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"app.tavexe", "--version"},
        std::vector<std::string>{"--bogus", "--version"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string("tavrun ") + TAV_VERSION + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(card_report().is_null());
  }
  // Both tools answer with the same version.
  reattach_test::ProcessRequest request;
  request.program = TAVPKG_PATH;
  request.args = {"--version"};
  const ProcessResult tavpkg = reattach_test::run_process(request);
  EXPECT_EQ(tavpkg.exit_status, 0);
  EXPECT_EQ(tavpkg.out, std::string("tavpkg ") + TAV_VERSION + "\n");
}

TEST_F(Usage, ErrorsExitWithStatusTwoAndSayWhy) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no PACKAGE given"},
      {{"--call", "run"}, "no PACKAGE given"},
      {{"a.tavexe", "b.tavexe"}, "unexpected argument 'b.tavexe'"},
      {{"a.tavexe", "--bogus"}, "unknown option --bogus"},
      {{"a.tavexe", "-x"}, "unknown option -x"},
      {{"a.tavexe", "--config"}, "--config needs a value"},
      {{"a.tavexe", "--config="}, "--config needs a non-empty value"},
      {{"a.tavexe", "--config", "a", "--config", "b"}, "--config is given more than once"},
      {{"a.tavexe", "--device", "/dev/a", "--device=/dev/b"}, "--device is given more than once"},
      {{"a.tavexe", "--final-mark", "x"},
       "--final-mark needs a number from 0 to 4294967295, not 'x'"},
      {{"a.tavexe", "--final-mark", "-1"},
       "--final-mark needs a number from 0 to 4294967295, not '-1'"},
      {{"a.tavexe", "--final-mark", "4294967296"},
       "--final-mark needs a number from 0 to 4294967295, not '4294967296'"},
      {{"a.tavexe", "--repeat", "0"}, "--repeat needs a number from 1 to 4294967295, not '0'"},
      {{"a.tavexe", "--repeat", "2x"}, "--repeat needs a number from 1 to 4294967295, not '2x'"},
      {{"a.tavexe", "--repeat"}, "--repeat needs a value"},
      {{"a.tavexe", "--call", "=in.bin"}, "--call '=in.bin' names no call"},
      {{"a.tavexe", "--call", ""}, "--call '' names no call"},
      {{"a.tavexe", "--call", "run="}, "--call 'run=' names no input (leave out '=' for zeros)"},
      {{"a.tavexe", "--call", "run=-", "--call", "stream=-"},
       "standard input ('-') can feed one call only, not 2"},
      {{"a.tavexe", "--json=yes"}, "--json takes no value"},
      {{"a.tavexe", "--list", "--call", "run"}, "--list touches no device and takes no --call"},
      {{"a.tavexe", "--list", "--device", "/dev/tav1"},
       "--list touches no device and takes no --device"},
      {{"a.tavexe", "--list", "--output-dir", "out"},
       "--list touches no device and takes no --output-dir"},
      {{"a.tavexe", "--list", "--repeat=2"}, "--list touches no device and takes no --repeat"},
      {{"a.tavexe", "--quiet=1"}, "--quiet takes no value"},
      {{"a.tavexe", "--output-dir", "a", "--output-dir", "b"},
       "--output-dir is given more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("error: " + c.message + "\nusage: tavrun PACKAGE"));
    // Nothing was set up: no emulated card was even selected.
    EXPECT_TRUE(card_report().is_null());
  }
}

TEST_F(Usage, OptionValuesMayFollowAnEqualsSignAndOptionsEndAtDoubleDash) {
  std::filesystem::rename(package_, dir_ / "--odd.tavexe");
  const ProcessResult result =
      run({"--call=run", "--repeat=2", "--final-mark=0x17", "--", "--odd.tavexe"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(report_lines(result.out).size(), 2u);
}

}  // namespace
}  // namespace tavrun_test
