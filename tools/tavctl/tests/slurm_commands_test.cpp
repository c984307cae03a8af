// `tavctl slurm task-prolog` and `gres-conf` run as Slurm runs them, with a
// stand-in scontrol on PATH (a script that records its arguments and prints
// a job's details), over emulated cards: the export line, and a refusal
// with the reason whenever the job's cards cannot be told.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tavctl_fixture.hpp"

namespace tavctl_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A stand-in scontrol in `dir` that writes its arguments to `dir`/args and
// then runs `body`.
void fake_scontrol(const fs::path& dir, const std::string& body) {
  const fs::path script = dir / "scontrol";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir / "args").string()
                        << "\"\n"
                        << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SlurmCommands, TheTaskPrologExportsTheJobsCardsOrRefusesWithTheReason) {
  const ScratchDir dir("tavctl_slurm");
  const std::string bin = dir.path().string();
  // Only the shell's builtins: PATH holds nothing but the stand-in.
  const std::string details =
      "printf '%s\\n' 'JobId=42 JobName=app' '   JOB_GRES=tav:2' "
      "'     Nodes=vm[1-2] CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0,3)' '   TresPerNode=gres:tav:2'";
  const struct {
    std::string name;
    std::string scontrol;  // its body; empty: none on PATH
    Environment environment;
    int exit_status;
    std::string said;  // the export line, or the reason on standard error
    bool asked;        // scontrol was run, with `show job -d 42`
  } cases[] = {
      {"the job's cards",
       details,
       {},
       0,
       "export TAV_VISIBLE_DEVICES=emulated-00,emulated-03\n",
       true},
      {"a stale selection is replaced",
       details,
       {{"TAV_VISIBLE_DEVICES", "1"}},
       0,
       "export TAV_VISIBLE_DEVICES=emulated-00,emulated-03\n",
       true},
      {"a node outside the job",
       details,
       {{"SLURMD_NODENAME", "vm3"}},
       1,
       "no node group of the job holds this node (vm3)",
       true},
      {"fewer cards than the indices",
       details,
       {{"TAV_EMULATOR", "cards=3"}},
       1,
       "index 3 is beyond this host's 3 cards",
       true},
      {"scontrol fails",
       "echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1",
       {},
       1,
       "failed (status 1): slurm_load_jobs error: Invalid job id specified",
       true},
      {"no scontrol", "", {}, 1, "cannot run scontrol", false},
      {"a job id that is not one",
       details,
       {{"SLURM_JOB_ID", "42;touch x"}},
       1,
       "'42;touch x', not a job id",
       false},
      {"no job id", details, {{"SLURM_JOB_ID", std::nullopt}}, 1, "SLURM_JOB_ID is not set", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "scontrol");
    fs::remove(dir.path() / "args");
    if (!c.scontrol.empty()) fake_scontrol(dir.path(), c.scontrol);
    Environment environment = {{"PATH", bin},
                               {"SLURM_JOB_ID", "42"},
                               {"SLURMD_NODENAME", "vm2"},
                               {"TAV_EMULATOR", "cards=4"}};
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const ProcessResult result = run_tavctl({"slurm", "task-prolog"}, environment);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    if (c.exit_status == 0) {
      EXPECT_EQ(result.out, c.said);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(result.err, HasSubstr(c.said));
    }
    EXPECT_EQ(read(dir.path() / "args"), c.asked ? "show\njob\n-d\n42\n" : "");
  }
}

// tavctl blocks its stop signals outside the thread that takes them:
// scontrol must not inherit that, or a SIGTERM from Slurm would not end it.
TEST(SlurmCommands, ScontrolRunsWithNoSignalBlocked) {
  const ScratchDir dir("tavctl_slurm_signals");
  const std::string blocked = (dir.path() / "blocked").string();
  fake_scontrol(dir.path(), "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$value\" > '" +
                                blocked + "'; done < /proc/$$/status; exit 1");
  const ProcessResult result = run_tavctl(
      {"slurm", "task-prolog"}, {{"PATH", dir.path().string()}, {"SLURM_JOB_ID", "42"},
                                 {"SLURMD_NODENAME", "vm2"}, {"TAV_EMULATOR", "cards=4"}});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(read(blocked), "0000000000000000\n");
}

TEST(SlurmCommands, GresConfRefusesEmulatedCardsAndAnEmptyHost) {
  const ScratchDir root("tavctl_slurm_root");
  fs::create_directories(root.path() / "dev");
  const ProcessResult emulated = run_tavctl({"slurm", "gres-conf"}, {{"TAV_EMULATOR", "cards=2"}});
  EXPECT_EQ(emulated.exit_status, 1);
  EXPECT_THAT(emulated.err, HasSubstr("card emulated-00 is emulated"));
  const ProcessResult empty =
      run_tavctl({"slurm", "gres-conf", "--host-root", root.path().string()});
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_THAT(empty.err, HasSubstr("no cards found"));
  EXPECT_EQ(empty.out, "");
}

}  // namespace
}  // namespace tavctl_test
