// README.md's Kubernetes section against the plugin itself: the usage lines
// it shows are the ones --help prints, and every option --help lists is
// explained there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "options.hpp"

namespace tav_device_plugin {
namespace {

std::string readme_section() {
  std::ifstream in(TAV_README_PATH);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::size_t start = all.find("### Kubernetes");
  if (start == std::string::npos) return {};
  const std::size_t end = all.find("\n#", start + 1);
  return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Readme, ShowsTheUsageAndExplainsEveryOption) {
  const std::string section = readme_section();
  ASSERT_FALSE(section.empty()) << "README.md has no Kubernetes section";
  const std::string help = help_text();
  // The usage: the help's lines up to the first blank one, indented as code.
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    EXPECT_THAT(section, ::testing::HasSubstr("    " + line)) << "usage line not in README.md";
  }
  const std::regex option(R"(^  (--[a-z-]+))");
  std::istringstream options(help);
  for (std::string line; std::getline(options, line);) {
    std::smatch found;
    if (!std::regex_search(line, found, option)) continue;
    if (found[1] == "--help" || found[1] == "--version") continue;
    EXPECT_THAT(section, ::testing::HasSubstr("`" + found[1].str()))
        << found[1] << " is not explained";
  }
  EXPECT_THAT(section, ::testing::HasSubstr(std::string(DEFAULT_RESOURCE_NAME)));
  EXPECT_THAT(section, ::testing::HasSubstr(std::string(DEFAULT_KUBELET_DIR)));
}

}  // namespace
}  // namespace tav_device_plugin
