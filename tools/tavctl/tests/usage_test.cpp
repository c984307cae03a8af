// What tavctl refuses as a usage error (exit 2), said on standard error
// before any card is touched, and what --help promises.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fstream>

#include "tavctl_fixture.hpp"

namespace tavctl_test {
namespace {

using testing::HasSubstr;

// One refused invocation: its arguments, the environment laid over the emulated card setting, and
// a part of the message expected on standard error.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  Environment environment;
  std::string said;  // on standard error
};

TEST(Usage, MistakesExitTwoBeforeAnyCardIsTouched) {
  // The selection cases count on one emulated card, named emulated-00, as in "(1 visible)". They
  // name cards by index, by bus identity, by name and by device node.
  const std::vector<UsageCase> cases = {
      {"no command", {}, {}, "no command given"},
      {"an unknown command", {"lists"}, {}, "unknown command 'lists'"},
      {"an unknown option", {"list", "--all"}, {}, "unknown option --all"},
      {"a bad level",
       {"validate", "--level", "medium"},
       {},
       "--level takes quick or full, not 'medium'"},
      {"an empty level", {"validate", "--level="}, {}, "--level takes quick or full, not ''"},
      {"a level for health", {"health", "--level", "full"}, {}, "health takes no --level"},
      {"a bootloader for health",
       {"health", "--bootloader", "b.elf"},
       {},
       "health takes no --bootloader"},
      {"a selection for list", {"list", "0"}, {}, "list takes no card selection, not '0'"},
      {"an option twice",
       {"validate", "--level", "quick", "--level", "full"},
       {},
       "--level is given more than once"},
      {"an option without its value",
       {"health", "--configuration"},
       {},
       "--configuration needs a value"},
      {"a flag with a value", {"list", "--json=yes"}, {}, "--json takes no value"},
      {"an index past the cards",
       {"health", "0", "1"},
       {},
       "device \"1\" names no visible card (1 visible)"},
      {"an unknown identity",
       {"validate", "0000:3b:00.0"},
       {},
       "device \"0000:3b:00.0\" names no visible card"},
      {"a card twice", {"health", "0", "emulated-00"}, {}, "names card emulated-00 a second time"},
      {"a node outside the visible cards",
       {"health", "/dev/tav7"},
       {{"TAV_VISIBLE_DEVICES", "0"}},
       "not among the visible cards"},
      {"a visible-devices entry for no card",
       {"health"},
       {{"TAV_VISIBLE_DEVICES", "0,3"}},
       "TAV_VISIBLE_DEVICES entry \"3\" names no card"},
      {"a visible-devices card twice",
       {"list"},
       {{"TAV_VISIBLE_DEVICES", "0,emulated-00"}},
       "a second time"},
      {"a bad emulator setting", {"list"}, {{"TAV_EMULATOR", "virtual-clock,bogus=1"}}, "bogus"},
      {"slurm without its command", {"slurm"}, {}, "slurm needs a command"},
      {"an unknown slurm command", {"slurm", "list"}, {}, "unknown command 'slurm list'"},
      {"a node name for the task prolog",
       {"slurm", "task-prolog", "--node-name", "vm"},
       {},
       "slurm task-prolog takes no --node-name"},
      {"json for gres-conf",
       {"slurm", "gres-conf", "--json"},
       {},
       "slurm gres-conf takes no --json"},
      {"a selection for gres-conf",
       {"slurm", "gres-conf", "0"},
       {},
       "slurm gres-conf takes no card selection, not '0'"},
  };
  // One directory serves every case. The report path is the same each time, which is why it is
  // deleted before each run.
  const ScratchDir dir("tavctl_usage");
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = (dir.path() / "card.json").string();
    // With the report removed first, a report found afterwards was written by this case's run and
    // not by the one before.
    std::filesystem::remove(report);
    Environment environment = {{"TAV_EMULATOR", "virtual-clock,report=" + report}};
    // Case entries go over the emulator setting, so "a bad emulator setting" replaces the report
    // path too; that case then leaves no report to check.
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const ProcessResult result = run_tavctl(c.args, environment);
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.said));
    // A usage error leaves standard output empty, so a caller parsing it as JSON never sees part
    // of a document.
    EXPECT_EQ(result.out, "");
    // Where the emulated card was made at all, nothing reached it.
    std::ifstream in(report);
    // A missing report passes: the mistake was found before the emulated card was made.
    if (in) {
      const nlohmann::json card = nlohmann::json::parse(in);
      // An empty requests object and no register reads show the card existed but nothing was sent
      // to it.
      EXPECT_EQ(card["requests"], nlohmann::json::object()) << card.dump();
      EXPECT_EQ(card["register_reads"], 0);
    }
  }
}

TEST(Usage, HelpNamesTheCommandsTheEnvironmentAndEveryExitStatus) {
  // The second argument list puts an invalid --level before -h. Help still wins: the exit status
  // is 0, not the 2 of a usage error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"health", "--level", "bogus", "-h"}}) {
    const ProcessResult result = run_tavctl(args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    for (const char* word : {"list", "who", "health", "validate", "--json", "--host-root DIR",
                             "--level quick|full", "--configuration FILE", "--bootloader FILE",
                             "TAV_EMULATOR", "TAV_VISIBLE_DEVICES", "TAV_HOST_ROOT", "TAV_LOG"}) {
      EXPECT_THAT(result.out, HasSubstr(word));
    }
    // Each status must start an indented line, as in "\n  0 ", so a digit elsewhere in the text
    // does not count.
    for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  4 ", "\n  130 ", "\n  141 "}) {
      EXPECT_THAT(result.out, HasSubstr(status)) << "exit status" << status;
    }
  }
  const ProcessResult version = run_tavctl({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // The output must be exactly the name and the build's TAV_VERSION on one line.
  EXPECT_EQ(version.out, fmt::format("tavctl {}\n", TAV_VERSION));
}

}  // namespace
}  // namespace tavctl_test
