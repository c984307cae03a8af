// The Slurm kit on a real one-node cluster: gres.conf from `tavctl slurm
// gres-conf`, jobs whose tasks see exactly the cards Slurm gave them
// (through the built TaskProlog wrapper), and the health check wrapper
// draining the node for a faulted card and resuming only its own drain.
#include "slurm_cluster.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tav_os/unique_fd.hpp"

namespace slurm_test {
namespace {

namespace fs = std::filesystem;
using reattach_test::ProcessResult;
using testing::HasSubstr;
using testing::Not;

class SlurmCluster : public testing::Test {
 protected:
  // One cluster for the suite: starting it is most of the time it takes.
  static void SetUpTestSuite() { started_ = Cluster::start(); }
  static void TearDownTestSuite() { started_.cluster.reset(); }
  void SetUp() override {
    if (!started_.skip.empty()) GTEST_SKIP() << started_.skip;
    ASSERT_TRUE(started_.failure.empty()) << started_.failure;
  }
  static Cluster& cluster() { return *started_.cluster; }

  // What the task's `tavctl list --json` shows: "index identity node", the
  // node relative to the host root.
  static std::vector<std::string> cards_seen(const ProcessResult& result) {
    std::vector<std::string> seen;
    try {
      const nlohmann::json document = nlohmann::json::parse(result.out);
      for (const auto& card : document.at("cards")) {
        const std::string node = card.at("node");
        seen.push_back(fmt::format(
            "{} {} {}", card.at("index").get<int>(), card.at("identity").get<std::string>(),
            fs::path(node).lexically_relative(cluster().host_root()).string()));
      }
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << "no JSON document (" << e.what() << "):\n" << result.out << result.err;
    }
    return seen;
  }

  // A job holding one card and no step, as `salloc --no-shell` leaves it.
  static std::string hold_one_card() {
    const ProcessResult held = cluster().client("salloc", {"--no-shell", "--gres=tav:1"});
    std::smatch id;
    EXPECT_TRUE(std::regex_search(held.err, id, std::regex("Granted job allocation ([0-9]+)")))
        << held.err;
    return id.size() > 1 ? id[1].str() : "0";
  }

  static std::string job_indices(const std::string& job) {
    const ProcessResult shown = cluster().client("scontrol", {"show", "job", "-d", job});
    std::smatch idx;
    return std::regex_search(shown.out, idx, std::regex("GRES=tav:[0-9]+\\(IDX:([0-9,-]+)\\)"))
               ? idx[1].str()
               : "none: " + shown.out;
  }

  static inline Started started_;
};

TEST_F(SlurmCluster, ATaskSeesExactlyItsCardsRenumberedFromZero) {
  // gres.conf lists the nodes in card order, so Slurm's indices follow it.
  std::vector<std::string> files;
  std::istringstream lines(cluster().gres_conf());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Name=tav File=")) {
      files.push_back(fs::path(line.substr(14)).lexically_relative(cluster().host_root()));
    }
  }
  EXPECT_EQ(files, (std::vector<std::string>{"dev/tav1", "dev/tav0", "dev/tav3", "dev/tav2"}));
  EXPECT_THAT(cluster().gres_conf(), HasSubstr("# NodeName=vm Gres=tav:4\n"));

  // A stale selection in the submitter's environment is replaced.
  const Environment task = {{"TAV_HOST_ROOT", cluster().host_root().string()},
                            {"TAV_VISIBLE_DEVICES", "3"}};
  const ProcessResult two =
      cluster().client("srun", {"--gres=tav:2", TAVCTL, "list", "--json"}, task);
  ASSERT_EQ(two.exit_status, 0) << two.err;
  EXPECT_EQ(cards_seen(two),
            (std::vector<std::string>{"0 0000:3b:00.0 dev/tav1", "1 0000:5e:00.0 dev/tav0"}));

  // The card between two free ones held by another job: Slurm splits the
  // allocation (IDX:0,2), and the task still sees its two as 0 and 1.
  const std::string first = hold_one_card();
  const std::string between = hold_one_card();
  EXPECT_EQ(job_indices(first), "0");
  EXPECT_EQ(job_indices(between), "1");
  ASSERT_EQ(cluster().client("scancel", {first}).exit_status, 0);
  const ProcessResult split = cluster().client(
      "srun",
      {"--gres=tav:2", "sh", "-c",
       "scontrol show job -d \"$SLURM_JOB_ID\" | grep -o 'GRES=tav.*' >&2; exec \"$0\" list --json",
       TAVCTL},
      task);
  (void)cluster().client("scancel", {between});
  ASSERT_EQ(split.exit_status, 0) << split.err;
  EXPECT_THAT(split.err, HasSubstr("GRES=tav:2(IDX:0,2)"));
  EXPECT_EQ(cards_seen(split),
            (std::vector<std::string>{"0 0000:3b:00.0 dev/tav1", "1 0000:af:00.0 dev/tav3"}));
}

TEST_F(SlurmCluster, AJobWithoutCardsSeesNoneAndAnUnreadableAllocationStopsTheTask) {
  const std::string print = "printf 'task ran: [%s]\\n' \"${TAV_VISIBLE_DEVICES-unset}\"";
  const Environment task = {{"TAV_HOST_ROOT", cluster().host_root().string()}};
  const ProcessResult none = cluster().client("srun", {"sh", "-c", print}, task);
  ASSERT_EQ(none.exit_status, 0) << none.err;
  EXPECT_EQ(none.out, "task ran: []\n");

  // A host root without the cards gres.conf names: index 0 is beyond them.
  const fs::path empty = cluster().dir() / "empty-root";
  fs::create_directories(empty / "dev");
  const ProcessResult wrong = cluster().client("srun", {"--gres=tav:1", "sh", "-c", print},
                                               {{"TAV_HOST_ROOT", empty.string()}});
  EXPECT_NE(wrong.exit_status, 0);
  EXPECT_THAT(wrong.err, HasSubstr("TaskProlog failed"));
  EXPECT_THAT(wrong.out, Not(HasSubstr("task ran")));
}

TEST_F(SlurmCluster, TheHealthWrapperDrainsForAFaultedCardAndResumesOnlyItsOwnDrain) {
  const fs::path state = cluster().dir() / "health";
  // As slurmd runs it: no PATH, no SLURM_CONF of its own (given here only
  // because this cluster's config is not at the default place).
  const auto run = [&](const std::string& emulator) {
    return cluster().client("env",
                            {"-i", "SLURMD_NODENAME=vm", "SLURM_CONF=" + cluster().conf().string(),
                             "TAV_SLURM_STATE_DIR=" + state.string(), "TAV_LOG=error",
                             "TAV_EMULATOR=" + emulator, HEALTH_CHECK});
  };
  const std::string faulted = "cards=3,1:fail=open:1:EIO";
  const std::string healthy = "cards=3";
  const std::string drained_reason = "tav health: card emulated-01 failed its health check";
  using State = std::pair<std::string, std::string>;
  const State idle{"IDLE", ""};
  const State drained{"IDLE+DRAIN", drained_reason};
  const State maintenance{"IDLE+DRAIN", "maintenance"};
  const struct {
    std::string name;
    std::string before;  // "drain": an administrator drains it first
    std::string emulator;
    int exit_status;
    State after;
  } steps[] = {
      {"healthy cards leave the node alone", "", healthy, 0, idle},
      {"a faulted card drains the node, naming it", "", faulted, 1, drained},
      {"still faulted: still drained", "", faulted, 1, drained},
      {"healthy again: resumed", "", healthy, 0, idle},
      {"an administrator's drain is kept when healthy", "drain", healthy, 0, maintenance},
      {"and when faulted", "", faulted, 1, maintenance},
      {"and after", "resume", healthy, 0, idle},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before == "drain") {
      ASSERT_EQ(
          cluster()
              .client("scontrol", {"update", "nodename=vm", "state=drain", "reason=maintenance"})
              .exit_status,
          0);
    }
    if (step.before == "resume") {
      ASSERT_EQ(cluster().client("scontrol", {"update", "nodename=vm", "state=resume"}).exit_status,
                0);
    }
    const ProcessResult result = run(step.emulator);
    EXPECT_EQ(result.exit_status, step.exit_status) << result.out << result.err;
    EXPECT_EQ(cluster().node_state(), step.after) << result.out << result.err;
  }

  // A run that finds the previous one still going leaves the check to it.
  const tav_os::UniqueFd lock(::open((state / "health-vm.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const ProcessResult overlapping = run(faulted);
  EXPECT_EQ(overlapping.exit_status, 0) << overlapping.out;
  EXPECT_THAT(overlapping.out, HasSubstr("still running"));
  EXPECT_EQ(cluster().node_state(), idle);
}

}  // namespace
}  // namespace slurm_test
