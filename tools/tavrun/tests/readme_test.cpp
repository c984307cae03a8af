// The first steps README.md gives a newcomer, run exactly as written there:
// pasted into an empty directory, with the built tools first on the PATH,
// they must work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

// A marker matches only when it is a whole line exactly as written, with no extra spaces.
constexpr std::string_view BEGIN = "<!-- first run: begin -->";
constexpr std::string_view END = "<!-- first run: end -->";

// The commands of the marked block: its indented code lines, unindented.
std::string first_run_commands() {
  std::ifstream in(TAV_README_PATH);
  std::string line;
  std::string commands;
  bool inside = false;
  // Lines before BEGIN are ignored, and inside the block only lines indented by four spaces are
  // taken, so prose between commands is skipped.
  while (std::getline(in, line)) {
    if (line == BEGIN) {
      inside = true;
    } else if (line == END) {
      // Returning at END ignores anything after the block. An END without a BEGIN returns an empty
      // string, which the test's ASSERT_FALSE catches.
      return commands;
    } else if (inside && line.starts_with("    ")) {
      commands += line.substr(4) + "\n";
    }
  }
  // Reached only when the file ends before END, including when the file cannot be opened.
  ADD_FAILURE() << "README.md has no complete block between " << BEGIN << " and " << END;
  return {};
}

TEST(Readme, FirstRunWorksInAnEmptyDirectory) {
  const std::string commands = first_run_commands();
  ASSERT_FALSE(commands.empty());
  // The process id keeps concurrent test processes apart, and the directory is wiped first in case
  // an earlier run left it behind.
  const fs::path dir = fs::temp_directory_path() / ("tavrun_readme_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  reattach_test::ProcessRequest request;
  request.program = "/bin/sh";
  // With -e the shell stops at the first failing command, so any broken step fails the test
  // through the exit status.
  request.args = {"-e", "-c", commands};
  request.working_directory = dir.string();
  // The directories of the built tavrun and tavpkg come before the system directories, so the
  // README's commands run the binaries under test.
  const std::string tools = fs::path(TAVRUN_PATH).parent_path().string() + ":" +
                            fs::path(TAVPKG_PATH).parent_path().string();
  request.environment = {
      {"PATH", tools + ":/usr/bin:/bin"},
      {"TAV_EMULATOR", std::nullopt},
      {"TREMAL_SDK_ENABLED", std::nullopt},
      {"TAV_LOG", std::nullopt},
      {"TAV_LOG_FORMAT", std::nullopt},
      {"TAV_TRACE", std::nullopt},
      {"NO_COLOR", "1"},
  };
  const reattach_test::ProcessResult result = reattach_test::run_process(request);
  ASSERT_EQ(result.exit_status, 0) << commands << "\n" << result.out << result.err;

  // Three invocations of each call, each output kept.
  const std::vector<ReportLine> report =
      report_lines(result.out.substr(result.out.find("initialize 1:")));
  ASSERT_EQ(report.size(), 6u) << result.out;
  EXPECT_EQ(report.back().call, "run");
  EXPECT_EQ(report.back().invocation, 3u);
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    kept.push_back(entry.path().filename().string());
  }
  std::ranges::sort(kept);
  // Three repetitions of each of the two calls give six kept files.
  EXPECT_THAT(kept, ElementsAre("initialize.1.bin", "initialize.2.bin", "initialize.3.bin",
                                "run.1.bin", "run.2.bin", "run.3.bin"));
  // Reached only when every ASSERT above passed, since a failed ASSERT returns from the test
  // first.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrun_test
