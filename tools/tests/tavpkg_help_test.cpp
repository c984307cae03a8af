// tavpkg --help names the environment it reads and every status it exits
// with, each status on a line of its own with what it means.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "tavpkg_process.hpp"

namespace tavpkg_testing {
namespace {

using testing::HasSubstr;
using testing::Not;

class TavpkgHelp : public TavpkgProcess {};

TEST_F(TavpkgHelp, NamesTheEnvironmentAndEveryExitStatus) {
  const Outcome help = run("--help");
  ASSERT_EQ(help.status, 0) << help.err;
  const std::size_t environment = help.out.find("\nenvironment:\n");
  const std::size_t statuses = help.out.find("\nexit status:\n");
  ASSERT_NE(environment, std::string::npos) << help.out;
  ASSERT_NE(statuses, std::string::npos) << help.out;
  const std::string variables = help.out.substr(environment, statuses - environment);
  // What it reads, and nothing it does not (it opens no card and logs nothing).
  EXPECT_THAT(variables, HasSubstr("\n  TAV_TRACE "));
  for (const char* unread : {"TAV_EMULATOR", "TAV_RECORD", "TAV_LOG"}) {
    EXPECT_THAT(variables, Not(HasSubstr(unread))) << unread;
  }
  const std::string table = help.out.substr(statuses);
  const struct {
    const char* head;
    const char* says;
  } cases[] = {
      {"\n  0 ", "success"},         {"\n  1 ", "a failure"},
      {"\n  2 ", "a usage error"},   {"\n  3 ", "the loader refuses"},
      {"\n  130 ", "SIGINT"},        {"\n  130 ", "143 by SIGTERM"},
      {"\n  130 ", "129 by SIGHUP"}, {"\n  141 ", "SIGPIPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::size_t at = table.find(c.head);
    ASSERT_NE(at, std::string::npos) << table;
    // Its text runs to the next line that starts with a status.
    std::size_t end = at + 1;
    while ((end = table.find("\n  ", end)) != std::string::npos && end + 3 < table.size() &&
           std::isdigit(static_cast<unsigned char>(table[end + 3])) == 0) {
      ++end;
    }
    EXPECT_THAT(table.substr(at, end == std::string::npos ? end : end - at), HasSubstr(c.says))
        << table;
  }
}

}  // namespace
}  // namespace tavpkg_testing
