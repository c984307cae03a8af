// A one-node Slurm cluster of the test's own: munged, slurmctld and slurmd
// run in the foreground as children, in a private folder with private
// ports, over a fake host root of four card nodes made with mknod, with the
// gres.conf `tavctl slurm gres-conf` writes and the built TaskProlog wrapper.
// Destroying it cancels its jobs, stops the daemons and removes the folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace slurm_test {

using Environment = std::map<std::string, std::optional<std::string>>;

// A daemon in the foreground in its own process group, killed with it
// (SIGTERM, then SIGKILL) when destroyed, or when the test process dies.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Whether it is still running (false once it has exited).
  bool running();

 private:
  pid_t pid_ = -1;
};

class Cluster;

// What starting a cluster came to: the cluster, or why it cannot run here
// (a skip: no root, no packages, no mknod, a daemon that would not run), or
// a fault of ours (gres-conf failing, a node that never comes up).
struct Started {
  std::unique_ptr<Cluster> cluster;
  std::string skip;
  std::string failure;
};

class Cluster {
 public:
  static Started start();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Runs a Slurm client (srun, salloc, scontrol…) against this cluster,
  // bounded by `timeout`, with `environment` on top of SLURM_CONF.
  reattach_test::ProcessResult client(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const Environment& environment = {}) const;
  // The node's State= and Reason= (without its "[user@time]" stamp).
  std::pair<std::string, std::string> node_state() const;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path host_root() const { return dir_ / "root"; }
  std::filesystem::path conf() const { return dir_ / "slurm.conf"; }
  // What `tavctl slurm gres-conf` printed.
  const std::string& gres_conf() const { return gres_conf_; }

  static constexpr const char* NODE = "vm";

 private:
  explicit Cluster(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::string gres_conf_;
  std::map<std::string, std::string> programs_;  // name -> absolute path
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

// The built tavctl and the built wrappers.
inline const std::string TAVCTL = TAVCTL_PATH;
inline const std::string TASK_PROLOG = std::string(TAV_SLURM_WRAPPERS) + "/slurm-task-prolog";
inline const std::string HEALTH_CHECK = std::string(TAV_SLURM_WRAPPERS) + "/slurm-health-check";

}  // namespace slurm_test
