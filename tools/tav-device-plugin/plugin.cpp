// The plugin's event loop: one thread follows the directories and the
// kubelet; the gRPC server's threads answer it; the bring-up checks, when
// asked for, run on a thread of their own.
#include "plugin.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "board.hpp"
#include "bring_up_checks.hpp"
#include "directory_watch.hpp"
#include "registration.hpp"
#include "service.hpp"
#include "tav_log/log.hpp"
#include "tav_os/os_error.hpp"
#include "tav_runtime/visible_cards.hpp"

namespace tav_device_plugin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view TARGET = "tav_device_plugin";

// How long a Register call may take; the first retry after a refusal, and
// the longest wait between retries.
constexpr std::chrono::milliseconds REGISTER_DEADLINE{3000};
constexpr std::chrono::milliseconds FIRST_RETRY{1000};
constexpr std::chrono::milliseconds LONGEST_RETRY{30000};
// A scan of the cards whatever the watches say (they cover the nodes; this
// covers what they cannot see, a sysfs entry changing), and how often the
// nodes are looked at while their directory cannot be watched.
constexpr std::chrono::milliseconds RESCAN{30000};
constexpr std::chrono::milliseconds UNWATCHED_RESCAN{2000};
// How long the open streams get to end when a server stops.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{1000};

std::string joined(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Which file is at a path: its inode and when it was made (a socket made
// anew may reuse the inode number of the one it replaces).
struct FileIdentity {
  ino_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file at `path` without following a link; nullopt when nothing is
// there.
std::optional<FileIdentity> file_at(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

class Plugin {
 public:
  Plugin(const Options& options, std::string host_root, std::optional<std::string> emulator)
      : options_(options),
        host_root_(std::move(host_root)),
        emulator_(std::move(emulator)),
        socket_path_(joined(options.kubelet_dir, SOCKET_NAME)),
        kubelet_socket_(joined(options.kubelet_dir, KUBELET_SOCKET)) {}
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin() { stop_serving(); }

  [[nodiscard]] std::expected<void, std::string> start();
  void run(const std::stop_token& stop);

 private:
  [[nodiscard]] std::expected<void, std::string> serve();
  void stop_serving();
  void rescan();
  void follow_sockets();
  void register_when_due();
  void watch_nodes();
  [[nodiscard]] std::chrono::milliseconds next_wake() const;

  const Options& options_;
  std::string host_root_;
  std::optional<std::string> emulator_;
  std::string socket_path_;
  std::string kubelet_socket_;
  tav_driver::Platform& platform_ = tav_driver::process_platform();
  bool emulated_ = platform_.served_cards().has_value();

  Board board_;
  std::optional<DirectoryWatch> watch_;
  int kubelet_watch_ = -1;
  int nodes_watch_ = -1;  // -1: the node directory is not watched
  bool nodes_lost_ = false;
  std::set<std::string> unusable_;
  std::string scan_failure_;  // why the last scan failed, "" when it did not
  Clock::time_point last_scan_{};

  // The server and the service it serves, made anew for each socket.
  std::unique_ptr<DeviceService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<FileIdentity> served_file_;

  // The kubelet socket the plugin last registered with, the one that last
  // refused it, and when to try again after a refusal.
  std::optional<FileIdentity> registered_with_;
  std::optional<FileIdentity> refused_by_;
  std::optional<Clock::time_point> retry_at_;
  std::chrono::milliseconds backoff_ = FIRST_RETRY;

  std::optional<BringUpChecks> bring_up_;
};

std::expected<void, std::string> Plugin::start() {
  struct stat info {};
  if (::stat(options_.kubelet_dir.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("kubelet directory {}: {}", options_.kubelet_dir,
                                       tav_os::os_error_display(errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(
        fmt::format("kubelet directory {}: not a directory", options_.kubelet_dir));
  }
  if (socket_path_.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(
        fmt::format("kubelet directory {}: the socket's path {} is longer "
                    "than a unix socket's {} bytes",
                    options_.kubelet_dir, socket_path_, sizeof(sockaddr_un::sun_path) - 1));
  }
  if (!emulated_) {
    // A root that is no directory is a mistake, not a host without cards.
    if (::stat(host_root_.c_str(), &info) != 0) {
      return std::unexpected(
          fmt::format("host root {}: {}", host_root_, tav_os::os_error_display(errno)));
    }
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(fmt::format("host root {}: not a directory", host_root_));
    }
  }
  auto watch = DirectoryWatch::create();
  if (!watch) return std::unexpected(watch.error());
  watch_ = std::move(*watch);
  auto kubelet = watch_->add(options_.kubelet_dir);
  if (!kubelet) return std::unexpected(fmt::format("kubelet directory {}", kubelet.error()));
  kubelet_watch_ = *kubelet;
  if (!emulated_) watch_nodes();
  rescan();
  if (options_.bring_up_interval) {
    auto materials = tavctl::prepare_materials(tavctl::Options{});
    if (!materials)
      return std::unexpected(fmt::format("the bring-up's materials: {}", materials.error()));
    bring_up_.emplace(board_, platform_, std::move(*materials), *options_.bring_up_interval);
  }
  return serve();
}

void Plugin::watch_nodes() {
  // Only the card nodes' names matter in a directory as busy as /dev.
  auto nodes = watch_->add(tav_driver::below_root(host_root_, "/dev"), "tav");
  nodes_watch_ = nodes ? *nodes : -1;
  // Said once each time the watch is lost, not at every look.
  const bool was_lost = nodes_lost_;
  nodes_lost_ = !nodes;
  if (!nodes && !was_lost) {
    TAV_LOG_EVENT(tav_log::Level::Warn, TARGET, "cannot watch the card nodes; looking every 2 s",
                  tav_log::text("reason", nodes.error()));
  }
}

void Plugin::rescan() {
  last_scan_ = Clock::now();
  auto scan = scan_cards(platform_, host_root_);
  if (!scan) {
    // Said once for each new reason, not at every look.
    if (scan.error() != scan_failure_) {
      TAV_LOG_EVENT(tav_log::Level::Warn, TARGET, "cannot list the cards",
                    tav_log::text("reason", scan.error()));
    }
    scan_failure_ = scan.error();
    return;
  }
  scan_failure_.clear();
  const std::set<std::string> unusable(scan->unusable.begin(), scan->unusable.end());
  for (const std::string& identity : unusable) {
    if (!unusable_.contains(identity)) {
      TAV_LOG_EVENT(tav_log::Level::Warn, TARGET,
                    "card left out: its identity is longer than a device ID's 63 characters",
                    tav_log::text("card", identity));
    }
  }
  unusable_ = unusable;
  for (const Board::Arrival& arrival : board_.update(std::move(scan->cards))) {
    if (!arrival.present) {
      TAV_LOG_EVENT(tav_log::Level::Warn, TARGET, "card node gone: unhealthy",
                    tav_log::text("card", arrival.id), tav_log::text("node", arrival.node));
    } else {
      TAV_LOG_EVENT(tav_log::Level::Info, TARGET, arrival.known ? "card node back" : "card found",
                    tav_log::text("card", arrival.id), tav_log::text("node", arrival.node));
    }
  }
}

std::expected<void, std::string> Plugin::serve() {
  stop_serving();
  // A socket left by an earlier run (or a plugin the kubelet forgot) is
  // replaced; anything else at the path is not ours to remove.
  struct stat info {};
  if (::lstat(socket_path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return std::unexpected(fmt::format("{} exists and is not a socket", socket_path_));
    }
    ::unlink(socket_path_.c_str());
  }
  service_ = std::make_unique<DeviceService>(board_, emulator_);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path_, grpc::InsecureServerCredentials());
  builder.RegisterService(service_.get());
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  server_ = builder.BuildAndStart();
  if (!server_) {
    service_.reset();
    return std::unexpected(fmt::format("cannot serve on {}", socket_path_));
  }
  // Only the kubelet (root) talks to the plugin.
  ::chmod(socket_path_.c_str(), 0600);
  served_file_ = file_at(socket_path_);
  registered_with_.reset();
  TAV_LOG_EVENT(tav_log::Level::Info, TARGET, "serving the device plugin API",
                tav_log::text("socket", socket_path_));
  return {};
}

void Plugin::stop_serving() {
  if (!server_) return;
  service_->close();
  server_->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
  server_.reset();
  service_.reset();
  // Remove the socket only if it is still the one this server made.
  if (served_file_ && file_at(socket_path_) == served_file_) ::unlink(socket_path_.c_str());
  served_file_.reset();
}

void Plugin::follow_sockets() {
  if (file_at(socket_path_) != served_file_) {
    // The kubelet restarting removes the plugins' sockets: serve afresh.
    TAV_LOG_EVENT(tav_log::Level::Info, TARGET, "the plugin's socket went away: serving anew",
                  tav_log::text("socket", socket_path_));
    if (auto served = serve(); !served) {
      TAV_LOG_EVENT(tav_log::Level::Error, TARGET, "cannot serve",
                    tav_log::text("reason", served.error()));
    }
  }
  const std::optional<FileIdentity> kubelet = file_at(kubelet_socket_);
  if (kubelet && kubelet != refused_by_) {
    // A new kubelet is tried at once, whatever the backoff said.
    retry_at_.reset();
    backoff_ = FIRST_RETRY;
    refused_by_.reset();
  }
}

void Plugin::register_when_due() {
  const std::optional<FileIdentity> kubelet = file_at(kubelet_socket_);
  if (!server_ || !kubelet || registered_with_ == kubelet) return;
  if (retry_at_ && Clock::now() < *retry_at_) return;
  const Registration registration{kubelet_socket_, std::string(SOCKET_NAME),
                                  options_.resource_name};
  if (auto registered = register_plugin(registration, REGISTER_DEADLINE); !registered) {
    refused_by_ = kubelet;
    retry_at_ = Clock::now() + backoff_;
    TAV_LOG_EVENT(tav_log::Level::Warn, TARGET, "registration with the kubelet refused",
                  tav_log::text("reason", registered.error()),
                  tav_log::number("retry_in_ms", static_cast<std::uint64_t>(backoff_.count())));
    backoff_ = std::min(backoff_ * 2, LONGEST_RETRY);
    return;
  }
  registered_with_ = kubelet;
  refused_by_.reset();
  retry_at_.reset();
  backoff_ = FIRST_RETRY;
  TAV_LOG_EVENT(tav_log::Level::Info, TARGET, "registered with the kubelet",
                tav_log::text("resource", options_.resource_name),
                tav_log::text("endpoint", SOCKET_NAME));
}

std::chrono::milliseconds Plugin::next_wake() const {
  const auto now = Clock::now();
  auto until = [&](Clock::time_point at) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(at - now));
  };
  const bool nodes_unwatched = (!emulated_ && nodes_watch_ < 0) || kubelet_watch_ < 0;
  std::chrono::milliseconds wake =
      until(last_scan_ + (nodes_unwatched ? UNWATCHED_RESCAN : RESCAN));
  if (retry_at_ && registered_with_ != file_at(kubelet_socket_))
    wake = std::min(wake, until(*retry_at_));
  return wake;
}

void Plugin::run(const std::stop_token& stop) {
  register_when_due();
  while (!stop.stop_requested()) {
    const DirectoryWatch::Events events = watch_->wait(next_wake(), stop);
    if (stop.stop_requested()) break;
    if (events.dropped.contains(nodes_watch_)) nodes_watch_ = -1;
    if (!emulated_ && nodes_watch_ < 0) watch_nodes();
    const bool due =
        Clock::now() - last_scan_ >= (!emulated_ && nodes_watch_ < 0 ? UNWATCHED_RESCAN : RESCAN);
    if (due || events.changed.contains(nodes_watch_)) rescan();
    if (events.dropped.contains(kubelet_watch_)) kubelet_watch_ = -1;
    if (kubelet_watch_ < 0) {
      if (auto kubelet = watch_->add(options_.kubelet_dir)) kubelet_watch_ = *kubelet;
    }
    follow_sockets();
    register_when_due();
  }
  TAV_LOG_EVENT(tav_log::Level::Info, TARGET, "stopping: removing the plugin's socket",
                tav_log::text("socket", socket_path_));
  bring_up_.reset();
  stop_serving();
}

}  // namespace

std::expected<void, std::string> run_plugin(const Options& options, const std::stop_token& stop) {
  const char* emulator = std::getenv("TAV_EMULATOR");
  Plugin plugin(options, tav_runtime::host_root_from_environment(options.host_root),
                emulator != nullptr && *emulator != '\0' ? std::optional<std::string>(emulator)
                                                         : std::nullopt);
  if (auto started = plugin.start(); !started) return started;
  plugin.run(stop);
  return {};
}

}  // namespace tav_device_plugin
