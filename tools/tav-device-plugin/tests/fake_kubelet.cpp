// The fake kubelet, its device stream and the plugin's process.
#include "fake_kubelet.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tav_device_plugin::testing {

namespace fs = std::filesystem;

// Each Register request is recorded under the mutex before waiters are woken, so refused attempts
// count as well. After refuse(), the next `refusals` requests get FAILED_PRECONDITION with the
// stored message, and later ones succeed.
class FakeKubelet::Service final : public v1beta1::Registration::Service {
 public:
  grpc::Status Register(grpc::ServerContext*, const v1beta1::RegisterRequest* request,
                        v1beta1::Empty*) override {
    const std::lock_guard lock(mutex);
    received.push_back(*request);
    changed.notify_all();
    if (refusals > 0) {
      --refusals;
      return {grpc::StatusCode::FAILED_PRECONDITION, refusal};
    }
    return grpc::Status::OK;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<v1beta1::RegisterRequest> received;
  int refusals = 0;
  std::string refusal;
};

// The server starts in the constructor, so kubelet.sock is being served before a test launches the
// plugin.
FakeKubelet::FakeKubelet(std::string directory)
    : directory_(std::move(directory)), service_(std::make_unique<Service>()) {
  start();
}

FakeKubelet::~FakeKubelet() { stop(); }

void FakeKubelet::start() {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + directory_ + "/kubelet.sock",
                           grpc::InsecureServerCredentials());
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

// A null server means the kubelet is already stopped, so restart and the destructor can both call
// this. Shutdown gives open calls one second before they are cancelled.
void FakeKubelet::stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + 1s);
  server_.reset();
}

void FakeKubelet::refuse(int count, std::string message) {
  const std::lock_guard lock(service_->mutex);
  service_->refusals = count;
  service_->refusal = std::move(message);
}

// Returns a copy of everything received, which holds fewer than count entries if the limit passes
// first; callers check the size.
std::vector<v1beta1::RegisterRequest> FakeKubelet::registrations(std::size_t count,
                                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(service_->mutex);
  service_->changed.wait_for(lock, limit, [&] { return service_->received.size() >= count; });
  return service_->received;
}

// Every socket is removed when remove_plugin_sockets is set, including the plugin's, so the plugin
// must notice and serve again. Otherwise only kubelet.sock goes.
void FakeKubelet::restart(bool remove_plugin_sockets) {
  stop();
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
    if (entry.is_socket() && (remove_plugin_sockets || entry.path().filename() == "kubelet.sock")) {
      fs::remove(entry.path());
    }
  }
  // A service serves one server for its life: the new kubelet gets its own,
  // with what the old one received.
  auto next = std::make_unique<Service>();
  {
    // The old requests are copied under the old service's lock, so registrations(n) counts across
    // restarts.
    const std::lock_guard lock(service_->mutex);
    next->received = service_->received;
  }
  // The old Service is destroyed only after stop() has reset its server, since the service must
  // outlive the server using it.
  service_ = std::move(next);
  start();
}

std::unique_ptr<v1beta1::DevicePlugin::Stub> FakeKubelet::plugin(
    const std::string& endpoint) const {
  return v1beta1::DevicePlugin::NewStub(grpc::CreateChannel("unix:" + directory_ + "/" + endpoint,
                                                            grpc::InsecureChannelCredentials()));
}

// The thread owns the call: each list is appended under the mutex and waiters are woken. Once Read
// fails, through cancellation or the server stopping, Finish is called and ended_ is set.
DeviceStream::DeviceStream(v1beta1::DevicePlugin::Stub& plugin) {
  // plugin is captured by reference, so the stub must outlive this DeviceStream.
  reader_ = std::thread([this, &plugin] {
    const v1beta1::Empty empty;
    auto reader = plugin.ListAndWatch(&context_, empty);
    for (v1beta1::ListAndWatchResponse list; reader->Read(&list);) {
      const std::lock_guard lock(mutex_);
      lists_.push_back(list);
      changed_.notify_all();
    }
    (void)reader->Finish();
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
}

// Cancelling the context makes the blocked Read return false, so the join does not hang.
DeviceStream::~DeviceStream() {
  context_.TryCancel();
  reader_.join();
}

// Only the latest list is tested, so a list that matched but was then replaced no longer counts.
// When nothing has arrived, an empty response is returned.
std::pair<bool, v1beta1::ListAndWatchResponse> DeviceStream::wait_for(
    const std::function<bool(const v1beta1::ListAndWatchResponse&)>& wanted,
    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const bool found =
      changed_.wait_for(lock, limit, [&] { return !lists_.empty() && wanted(lists_.back()); });
  return {found, lists_.empty() ? v1beta1::ListAndWatchResponse{} : lists_.back()};
}

bool DeviceStream::wait_for_health(const Health& health, std::chrono::milliseconds limit) {
  return wait_for(
             [&](const v1beta1::ListAndWatchResponse& list) { return health_of(list) == health; },
             limit)
      .first;
}

bool DeviceStream::ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

// A repeated device ID keeps the health from its last entry.
DeviceStream::Health health_of(const v1beta1::ListAndWatchResponse& list) {
  DeviceStream::Health health;
  for (const v1beta1::Device& device : list.devices()) health[device.id()] = device.health();
  return health;
}

// The error file's name joins the pid and this object's address, so two plugin processes in one
// test, or two test processes, never share a file.
PluginProcess::PluginProcess(std::vector<std::string> args,
                             std::map<std::string, std::string> environment) {
  errors_path_ =
      (fs::temp_directory_path() / ("tav_device_plugin_errors_" + std::to_string(::getpid()) + "_" +
                                    std::to_string(reinterpret_cast<std::uintptr_t>(this))))
          .string();
  // The compiled-in plugin binary path becomes argv[0], and execve runs that path.
  args.insert(args.begin(), TAV_DEVICE_PLUGIN_PATH);
  // emplace leaves a caller's TAV_LOG or NO_COLOR in place over these defaults.
  environment.emplace("TAV_LOG", "info");
  environment.emplace("NO_COLOR", "1");
  // The child only opens, duplicates and executes: everything it needs is
  // made before the fork, as other threads (gRPC's) may hold locks then.
  std::vector<std::string> variables;
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string_view entry(*at);
    const std::string name(entry.substr(0, entry.find('=')));
    // The inherited emulator, host root and visible-devices settings are dropped, so the child
    // sees only those the test passes. Names the caller gives also replace inherited ones.
    if (name == "TAV_EMULATOR" || name == "TAV_HOST_ROOT" || name == "TAV_VISIBLE_DEVICES" ||
        environment.contains(name)) {
      continue;
    }
    variables.emplace_back(entry);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  // argv and envp point into the strings in args and variables, which the child keeps in its copy
  // of memory until execve.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  // The parent returns here. A failed fork leaves pid_ at -1, which stop(), wait_exit and the
  // destructor treat as no process.
  if (pid_ != 0) return;
  // O_CLOEXEC closes the original descriptors on exec, while the dup2 copies on descriptors 0 to 2
  // stay open.
  const int errors = ::open(errors_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errors >= 0) ::dup2(errors, STDERR_FILENO);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// The child is killed and reaped, so none outlives the test; removing the error file ignores
// failures.
PluginProcess::~PluginProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove(errors_path_, ignored);
}

// pid_ becomes -1 after the wait, so a second stop returns -1 and the destructor does not signal a
// reused pid.
int PluginProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls with WNOHANG every 10 ms; a zero limit still checks once before giving up.
std::optional<int> PluginProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Reads the whole file on each call and gives an empty string if the file was never created.
std::string PluginProcess::errors() const {
  std::ifstream in(errors_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tav_device_plugin::testing
