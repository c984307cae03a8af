// tavrun's command line: --help, and every usage error with its exit
// status 2 and message, before anything is read or opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Usage adds nothing to the Tavrun fixture: each test gets the fixture's working directory, SDK
// root and package_, and starts tavrun through run().
class Usage : public Tavrun {};

TEST_F(Usage, HelpShowsEveryOptionWithItsDefault) {
  // Only --help is given, so no package is named, yet the run must end with status 0 and print
  // nothing on standard error.
  const ProcessResult result = run({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // Option spellings and the defaults they document are mixed in one list; each text is searched
  // for on its own anywhere in standard output, apart from the others.
  for (const char* text : {"--config FILE",
                           "default: r340-init.tavcfg in the working directory",
                           "--bootloader FILE",
                           "default: $TREMAL_SDK_ENABLED/bin/tav/tile_bootloader_cc_tav21.elf",
                           "--device SEL",
                           "default: /dev/tav0",
                           "--final-mark N",
                           "default: 23",
                           "--call NAME[=INPUT]",
                           "--repeat N",
                           "default: 1",
                           "--output-dir DIR",
                           "NAME.K.bin",
                           "--json",
                           "--quiet",
                           "--list",
                           "--wait-for-device SECONDS",
                           "0 to 86400",
                           "TAV_VISIBLE_DEVICES",
                           "TAV_HOST_ROOT",
                           "PATH.INDEX",
                           "tavrun PACKAGE --list"}) {
    EXPECT_THAT(result.out, HasSubstr(text));
  }
  // Anywhere on the line, even after something that is not valid.
  EXPECT_EQ(run({"--bogus", "-h"}).out, result.out);
}

// The variables of README.md's Environment table: the ones the tools read.
std::vector<std::string> readme_environment_variables() {
  // If the file cannot be opened, the first getline fails and the function returns an empty list.
  std::ifstream in(TAV_README_PATH);
  std::vector<std::string> variables;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Every "## " heading resets the state: inside is true only under the heading that is exactly
    // "## Environment", so the next heading ends the section and rows of other tables are skipped.
    if (line.starts_with("## ")) inside = line == "## Environment";
    // A row whose first cell starts with a backquote, e.g. "| `TAV_LOG` | ...": the closing
    // backquote is at 10, so substr(3, 7) gives "TAV_LOG". Without a closing backquote, find gives
    // npos and the rest of the line is taken.
    if (inside && line.starts_with("| `")) {
      variables.push_back(line.substr(3, line.find('`', 3) - 3));
    }
  }
  return variables;
}

// Two checks: each of the listed variables tavrun reads must be in README.md's table, and each
// variable of that table must be described in --help, including any that only other tools read.
TEST_F(Usage, HelpNamesEveryEnvironmentVariableTheToolReads) {
  const ProcessResult result = run({"--help"});
  std::vector<std::string> variables = readme_environment_variables();
  // The ones tavrun reads must be in that table too.
  for (const char* variable : {"TREMAL_SDK_ENABLED", "TAV_EMULATOR", "TAV_RECORD", "TAV_LOG",
                               "TAV_LOG_FORMAT", "NO_COLOR", "TAV_TRACE", "TAV_HUGE_PAGES",
                               "TAV_VISIBLE_DEVICES", "TAV_HOST_ROOT"}) {
    EXPECT_THAT(variables, testing::Contains(variable)) << "README.md's Environment table";
  }
  for (const std::string& variable : variables) {
    // The "\n  NAME " pattern needs the name to start an indented help line and be followed by a
    // space, so a mention inside prose, or a longer name with the same start, does not count.
    EXPECT_THAT(result.out, HasSubstr("\n  " + variable + " ")) << variable;
  }
}

TEST_F(Usage, HelpNamesEveryExitStatus) {
  const ProcessResult result = run({"--help"});
  // If the "exit status:" heading is missing, find gives npos and substr throws std::out_of_range,
  // which ends this test as a failure.
  const std::string statuses = result.out.substr(result.out.find("\nexit status:\n"));
  // Each status heads a line of its own and says what it means.
  const struct {
    const char* head;
    const char* says;
  } cases[] = {
      {"\n  0 ", "every call succeeded"},
      {"\n  1 ", "a failure"},
      {"\n  2 ", "a usage error"},
      {"\n  2 ", "an invalid TAV_EMULATOR"},
      {"\n  3 ", "the loader refuses"},
      {"\n  2 ", "TAV_VISIBLE_DEVICES entry that names no card"},
      {"\n  4 ", "held by another process"},
      {"\n  4 ", "every card that\n        failed was held"},
      {"\n  130 ", "SIGINT"},
      {"\n  130 ", "143 by SIGTERM"},
      {"\n  130 ", "129 by SIGHUP"},
      {"\n  141 ", "SIGPIPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // find takes the first line headed by that status, so a status is expected to head one line
    // only.
    const std::size_t at = statuses.find(c.head);
    ASSERT_NE(at, std::string::npos) << statuses;
    // The status's text: up to the line of the next status.
    std::string entry = statuses.substr(at + 1);
    for (std::size_t line = entry.find("\n"); line != std::string::npos;
         line = entry.find("\n", line + 1)) {
      // Only a line of two spaces then a digit ends the entry, i.e. the next status's head;
      // continuation lines have a space at line + 3 and are kept. The last status's entry runs to
      // the end of the output.
      if (entry.compare(line, 3, "\n  ") == 0 && entry.size() > line + 3 &&
          std::isdigit(static_cast<unsigned char>(entry[line + 3])) != 0) {
        entry.resize(line);
        break;
      }
    }
    EXPECT_THAT(entry, HasSubstr(c.says)) << statuses;
  }
}

// Every option --help describes is one the parser takes, and the usage line
// shows every option of a run: the three are one table.
TEST_F(Usage, HelpUsageAndParserAgreeOnEveryOption) {
  const ProcessResult help = run({"--help"});
  std::vector<std::string> described;
  for (const std::string& line : lines(help.out)) {
    if (line.starts_with("  --")) {
      // Options are lines starting "  --"; the name runs to the first space or comma, e.g. "
      // --config FILE" gives substr(2, 8), "--config".
      described.push_back(line.substr(2, line.find_first_of(" ,", 2) - 2));
    }
  }
  // Needing at least ten names makes a help layout this scan cannot parse fail here, not pass with
  // nothing checked.
  ASSERT_GE(described.size(), 10u) << help.out;
  // The usage text is everything up to the first blank line.
  const std::string usage = help.out.substr(0, help.out.find("\n\n"));
  for (const std::string& option : described) {
    SCOPED_TRACE(option);
    // Only the absence of "unknown option" is checked, so the run may fail for any other reason:
    // the word "value" and the package name just give each option something to take.
    const ProcessResult result = run({"x.tavexe", option, "value"});
    EXPECT_THAT(result.err, Not(HasSubstr("unknown option")));
    // These three answer or replace a run, so the bracketed usage line is not required to show
    // them; every other described option must appear there as "[--name".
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
    // A null report shows no emulated card was even selected: --version is answered before
    // anything is set up.
    EXPECT_TRUE(card_report().is_null());
  }
  // Both tools answer with the same version.
  reattach_test::ProcessRequest request;
  request.program = TAVPKG_PATH;
  request.args = {"--version"};
  // The other tool is run through run_process directly; only its exit status and output are
  // compared.
  const ProcessResult tavpkg = reattach_test::run_process(request);
  EXPECT_EQ(tavpkg.exit_status, 0);
  EXPECT_EQ(tavpkg.out, std::string("tavpkg ") + TAV_VERSION + "\n");
}

TEST_F(Usage, ErrorsExitWithStatusTwoAndSayWhy) {
  // Every case holds arguments that parsing alone refutes, whether or not a file a.tavexe exists.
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
      {{"a.tavexe", "--device="}, "--device needs a non-empty value"},
      {{"a.tavexe", "--wait-for-device", "1", "--wait-for-device=2"},
       "--wait-for-device is given more than once"},
      {{"a.tavexe", "--wait-for-device", "86401"},
       "--wait-for-device needs a number of seconds from 0 to 86400, not '86401'"},
      {{"a.tavexe", "--wait-for-device", "-1"},
       "--wait-for-device needs a number of seconds from 0 to 86400, not '-1'"},
      {{"a.tavexe", "--wait-for-device", "1.5"},
       "--wait-for-device needs a number of seconds from 0 to 86400, not '1.5'"},
      {{"a.tavexe", "--wait-for-device="},
       "--wait-for-device needs a number of seconds from 0 to 86400, not ''"},
      {{"a.tavexe", "--list", "--wait-for-device", "5"},
       "--list touches no device and takes no --wait-for-device"},
      {{"a.tavexe", "--final-mark", "x"}, "--final-mark needs a number from 0 to 65535, not 'x'"},
      {{"a.tavexe", "--final-mark", "-1"}, "--final-mark needs a number from 0 to 65535, not '-1'"},
      // A mark the card's register cannot hold, refused before any device.
      {{"a.tavexe", "--final-mark", "70000"},
       "--final-mark needs a number from 0 to 65535, not '70000'"},
      {{"a.tavexe", "--final-mark", "65536"},
       "--final-mark needs a number from 0 to 65535, not '65536'"},
      {{"a.tavexe", "--final-mark=0x10000"},
       "--final-mark needs a number from 0 to 65535, not '0x10000'"},
      {{"a.tavexe", "--final-mark", "4294967296"},
       "--final-mark needs a number from 0 to 65535, not '4294967296'"},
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
    // The message must be followed at once by the usage line on the next line of standard error.
    EXPECT_THAT(result.err, StartsWith("error: " + c.message + "\nusage: tavrun PACKAGE"));
    // Nothing was set up: no emulated card was even selected.
    EXPECT_TRUE(card_report().is_null());
  }
}

TEST_F(Usage, OptionValuesMayFollowAnEqualsSignAndOptionsEndAtDoubleDash) {
  // A package name that begins with "--" can only be given after "--", which ends option parsing.
  std::filesystem::rename(package_, dir_ / "--odd.tavexe");
  const ProcessResult result =
      run({"--call=run", "--repeat=2", "--final-mark=0x17", "--", "--odd.tavexe"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Two report lines show the run used the value 2 and the renamed package.
  EXPECT_EQ(report_lines(result.out).size(), 2u);
}

}  // namespace
}  // namespace tavrun_test
