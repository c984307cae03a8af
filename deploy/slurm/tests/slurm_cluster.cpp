// Starting and stopping the test's one-node Slurm cluster.
#include "slurm_cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace slurm_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The card nodes' major number: no driver has it, so an open fails (ENXIO)
// while slurmd's stat of File= succeeds.
constexpr unsigned FAKE_MAJOR = 240;
// Passed to `timeout` as the limit for each client run; with "-k 5" it sends SIGKILL five seconds
// later if the client ignores the first signal.
constexpr int CLIENT_SECONDS = 30;

// `name` on PATH or in the system folders daemons live in; "" when absent.
std::string find_program(const std::string& name) {
  // With PATH unset, only the system folders appended below are searched.
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string dirs = path == nullptr ? std::string() : std::string(path);
  // The system folders come after PATH, so a PATH entry wins; they are added because daemons such
  // as munged and slurmctld often sit in sbin folders that a user's PATH lacks.
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An empty entry (from "::" or a leading colon) is skipped rather than taken as the current
    // folder.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    // The first executable match in search order is returned.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A TCP port nobody listens on now.
int free_port() {
  // Binding to port 0 (sin_port is left zero by the value-initialisation) makes the kernel choose
  // a port, which getsockname then reads back; any failed step returns -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // The socket is closed before returning, so the caller gets only a number and the port is bound
  // again later by a daemon.
  if (fd >= 0) ::close(fd);
  return port;
}

// Keeps the last 1500 bytes of a log for error messages; a missing file yields an empty string.
std::string tail(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
}

// Returns "" on success or a message; the message comes from setting permissions, which also fails
// when the write could not create the file.
std::string write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path) << text;
  std::error_code error;
  fs::permissions(path, mode, error);
  return error ? fmt::format("cannot write {}: {}", path.string(), error.message()) : "";
}

}  // namespace

// The argument pointers and the log path are prepared before fork, so the child only makes system
// calls before execv; they point into `argv`'s strings, which outlive the exec.
Daemon::Daemon(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.string();
  // If fork fails, pid_ is -1, so running() reports false and the destructor does nothing.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Gone with the test process, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    // Standard input comes from /dev/null and both output streams append to `log`; exit status 127
    // marks a failed open or execv, which running() then sees as an exit.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Also here, so the group exists before anything signals it.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

// WNOHANG reaps the child without blocking; after an exit the rest of its group is killed and pid_
// is reset, so later calls and the destructor skip it.
bool Daemon::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ::kill(-pid_, SIGKILL);  // what it left in its group
    pid_ = -1;
    return false;
  }
  return true;
}

// SIGTERM goes to the whole group, then the child is polled 250 times at 20 ms (5 s in all) before
// the group gets SIGKILL and a blocking wait.
Daemon::~Daemon() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// The checks run in a fixed order (root, /proc, programs), and each early return leaves `cluster`
// empty with either skip or failure set.
Started Cluster::start() {
  Started started;
  if (::geteuid() != 0) {
    started.skip = "needs root: slurmd runs jobs as their users and munged wants its own key";
    return started;
  }
  if (::access("/proc/self/stat", R_OK) != 0) {
    started.skip = "no /proc (a chroot without it?): slurmd and slurmstepd need it";
    return started;
  }
  std::map<std::string, std::string> programs;
  // Every program is looked up, and the first one missing names the skip.
  for (const std::string name : {"munged", "slurmctld", "slurmd", "srun", "salloc", "scancel",
                                 "scontrol", "sinfo", "timeout", "env"}) {
    programs[name] = find_program(name);
    if (programs[name].empty()) {
      started.skip = fmt::format(
          "{} is not installed: the Slurm cluster needs slurmctld, slurmd, slurm-client and "
          "munge (scripts/setup installs them)",
          name);
      return started;
    }
  }
  // The folder name carries the pid so concurrent test processes do not collide; remove_all clears
  // a leftover from an earlier process with the same pid.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tav_slurm_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "root" / "dev");
  // The constructor is private, so make_unique cannot reach it; from here on any early return
  // destroys this cluster, which stops the daemons started so far and removes the folder.
  auto cluster = std::unique_ptr<Cluster>(new Cluster(dir));
  cluster->programs_ = std::move(programs);
  // munged refuses a folder others cannot search.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // The host: tav0..tav3, whose bus addresses order them tav1, tav0, tav3,
  // then tav2, which has none.
  const std::pair<unsigned, const char*> nodes[] = {
      {0, "0000:5e:00.0"}, {1, "0000:3b:00.0"}, {2, nullptr}, {3, "0000:af:00.0"}};
  // Each card gets a character node whose minor is its number (tav3 is 240:3), and, when it has an
  // address, a sysfs link such as sys/dev/char/240:3/device pointing to
  // ../../../devices/pci0000:00/0000:af:00.0; tav2 gets no link.
  for (const auto& [number, address] : nodes) {
    const fs::path node = cluster->host_root() / "dev" / fmt::format("tav{}", number);
    // mknod needs privilege that a container may lack, so a failure is a skip rather than a
    // failure.
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(FAKE_MAJOR, number)) != 0) {
      started.skip =
          fmt::format("cannot make a device node here (mknod: {})", std::strerror(errno));
      return started;
    }
    if (address == nullptr) continue;
    const fs::path entry =
        cluster->host_root() / "sys/dev/char" / fmt::format("{}:{}", FAKE_MAJOR, number);
    fs::create_directories(entry);
    fs::create_symlink(fmt::format("../../../devices/pci0000:00/{}", address), entry / "device");
  }

  reattach_test::ProcessRequest gres;
  gres.program = TAVCTL;
  gres.args = {"slurm",       "gres-conf", "--host-root", cluster->host_root().string(),
               "--node-name", NODE};
  gres.environment = {{"TAV_EMULATOR", std::nullopt}, {"TAV_LOG", "error"}};
  gres.standard_input = "";
  const reattach_test::ProcessResult written = reattach_test::run_process(gres);
  cluster->gres_conf_ = written.out;
  // gres-conf prints the node's slurm.conf line commented out, for example "# NodeName=vm
  // Gres=tav:4".
  const std::string fragment_mark = fmt::format("# NodeName={} ", NODE);
  const std::size_t fragment = written.out.find(fragment_mark);
  if (written.exit_status != 0 || fragment == std::string::npos) {
    started.failure = fmt::format("tavctl slurm gres-conf (status {}): {}\n{}", written.exit_status,
                                  written.err, written.out);
    return started;
  }
  // The node's line from gres-conf's own fragment.
  const std::size_t fragment_end = written.out.find('\n', fragment);
  // Skipping two characters drops "# ", so "# NodeName=vm Gres=tav:4" becomes "NodeName=vm
  // Gres=tav:4"; with no newline after it, fragment_end is npos and substr takes the rest of the
  // output.
  const std::string node_line = written.out.substr(fragment + 2, fragment_end - fragment - 2);

  const std::string d = dir.string();
  // Each later write is attempted only while `error` is empty, so the first failure is the one
  // reported.
  std::string error =
      write_file(dir / "gres.conf", written.out, fs::perms::owner_read | fs::perms::owner_write);
  // The munge key is 128 bytes from /dev/urandom, written below readable by the owner only.
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string key(128, '\0');
  random.read(key.data(), static_cast<std::streamsize>(key.size()));
  if (error.empty()) {
    error = write_file(dir / "munge.key", key, fs::perms::owner_read | fs::perms::owner_write);
  }
  const int controller_port = free_port();
  // The node port is drawn again until it differs from the controller's.
  int node_port = free_port();
  while (node_port == controller_port) node_port = free_port();
  // The placeholders are positional: {0} is the node name, {1} and {2} are the ports, {3} is the
  // folder, {4} is the prolog and {5} is the gres-conf node line.
  const std::string conf = fmt::format(
      "ClusterName=tavtest\n"
      "SlurmUser=root\n"
      "SlurmctldHost={0}(127.0.0.1)\n"
      "SlurmctldPort={1}\n"
      "SlurmdPort={2}\n"
      "AuthType=auth/munge\n"
      "CredType=cred/munge\n"
      "AuthInfo=socket={3}/munge.sock\n"
      "StateSaveLocation={3}/state\n"
      "SlurmdSpoolDir={3}/spool\n"
      "SlurmctldPidFile={3}/slurmctld.pid\n"
      "SlurmdPidFile={3}/slurmd.pid\n"
      "SlurmctldLogFile={3}/slurmctld.log\n"
      "SlurmdLogFile={3}/slurmd.log\n"
      "ProctrackType=proctrack/linuxproc\n"
      "TaskPlugin=task/none\n"
      "SelectType=select/cons_tres\n"
      "SelectTypeParameters=CR_CPU\n"
      "MpiDefault=none\n"
      "ReturnToService=2\n"
      "GresTypes=tav\n"
      "TaskProlog={4}\n"
      "{5} NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN\n"
      "PartitionName=debug Nodes={0} Default=YES MaxTime=INFINITE State=UP\n",
      NODE, controller_port, node_port, d, TASK_PROLOG, node_line);
  if (error.empty()) {
    // slurm.conf is made readable by all, unlike the key and gres.conf.
    error = write_file(cluster->conf(), conf,
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  }
  if (!error.empty()) {
    started.failure = error;
    return started;
  }
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "spool");

  const auto& p = cluster->programs_;
  // munged starts first because the other daemons authenticate through its socket; daemons_ then
  // holds munged, slurmctld and slurmd at indices 0, 1 and 2, which the loops below and the
  // destructor rely on.
  cluster->daemons_.push_back(std::make_unique<Daemon>(
      std::vector<std::string>{p.at("munged"), "-F", "--socket=" + d + "/munge.sock",
                               "--key-file=" + d + "/munge.key", "--log-file=" + d + "/munged.log",
                               "--pid-file=" + d + "/munged.pid",
                               "--seed-file=" + d + "/munge.seed"},
      dir / "munged.out"));
  // One 20-second deadline covers both munged's socket and the node becoming idle.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(dir / "munge.sock")) {
    if (!cluster->daemons_[0]->running() || std::chrono::steady_clock::now() > deadline) {
      started.skip = "munged did not start: " + tail(dir / "munged.out") + tail(dir / "munged.log");
      return started;
    }
    std::this_thread::sleep_for(20ms);
  }
  cluster->daemons_.push_back(std::make_unique<Daemon>(
      std::vector<std::string>{p.at("slurmctld"), "-D", "-f", cluster->conf().string()},
      dir / "slurmctld.out"));
  cluster->daemons_.push_back(std::make_unique<Daemon>(
      std::vector<std::string>{p.at("slurmd"), "-D", "-N", NODE, "-f", cluster->conf().string()},
      dir / "slurmd.out"));
  // Up once the node is idle.
  for (;;) {
    // Each round first checks that both daemons are still alive, so a daemon that exited gives a
    // skip instead of a wait until the deadline.
    for (const auto& [daemon, name] : {std::pair{cluster->daemons_[1].get(), "slurmctld"},
                                       std::pair{cluster->daemons_[2].get(), "slurmd"}}) {
      if (!daemon->running()) {
        started.skip =
            fmt::format("{} did not start: {}{}", name, tail(dir / fmt::format("{}.out", name)),
                        tail(dir / fmt::format("{}.log", name)));
        return started;
      }
    }
    const reattach_test::ProcessResult state =
        cluster->client("sinfo", {"-h", "-n", NODE, "-o", "%T"});
    // Only the exact output "idle\n" counts as up.
    if (state.exit_status == 0 && state.out == "idle\n") break;
    if (std::chrono::steady_clock::now() > deadline) {
      started.failure =
          fmt::format("the node did not come up (sinfo: {}{}):\n{}\n{}", state.out, state.err,
                      tail(dir / "slurmctld.log"), tail(dir / "slurmd.log"));
      return started;
    }
    std::this_thread::sleep_for(50ms);
  }
  started.cluster = std::move(cluster);
  return started;
}

// Jobs are cancelled only when all three daemons were started and slurmctld still runs, so they
// end before slurmd is stopped.
Cluster::~Cluster() {
  if (daemons_.size() == 3 && daemons_[1]->running()) {
    (void)client("scancel", {"--user=root"});
  }
  while (!daemons_.empty()) daemons_.pop_back();  // slurmd, slurmctld, then munged
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Builds a command such as "timeout -k 5 30 /usr/bin/srun ARGS"; a name not in programs_, such as
// "sh", is passed on as given.
reattach_test::ProcessResult Cluster::client(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const Environment& environment) const {
  reattach_test::ProcessRequest request;
  request.program = programs_.at("timeout");
  request.args = {"-k", "5", std::to_string(CLIENT_SECONDS)};
  const auto known = programs_.find(program);
  request.args.push_back(known == programs_.end() ? program : known->second);
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.environment = {{"SLURM_CONF", conf().string()},
                         {"TAV_EMULATOR", std::nullopt},
                         {"TAV_VISIBLE_DEVICES", std::nullopt},
                         {"TAV_HOST_ROOT", std::nullopt},
                         {"TAV_LOG", "error"}};
  // The caller's entries replace the defaults one by one, including SLURM_CONF.
  for (const auto& [name, value] : environment) request.environment[name] = value;
  request.standard_input = "";
  return reattach_test::run_process(request);
}

std::pair<std::string, std::string> Cluster::node_state() const {
  const reattach_test::ProcessResult shown = client("scontrol", {"show", "node", NODE});
  std::string state;
  std::string reason;
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    line.erase(0, start);
    if (line.starts_with("Reason=")) {
      // The reason runs up to the last " [", so "Reason=maintenance [root@T]" gives "maintenance";
      // without " [", rfind returns npos and the whole rest of the line is kept.
      reason = line.substr(7, line.rfind(" [") - 7);
      continue;
    }
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      // A resumed node is briefly "not responding" until slurmctld pings
      // it again: not what the tests look at.
      if (word.starts_with("State=")) {
        // For example, "State=IDLE+DRAIN+NOT_RESPONDING" becomes "IDLE+DRAIN"; a later State= word
        // overwrites an earlier one.
        state = std::regex_replace(word.substr(6), std::regex(R"(\+NOT_RESPONDING)"), "");
      }
    }
  }
  return {state, reason};
}

}  // namespace slurm_test
