// The kubelet's side of the device plugin API, for the tests: a
// Registration server on kubelet.sock in a directory of the test's own, the
// plugin's own process, and the calls the kubelet makes to it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api.grpc.pb.h"

namespace tav_device_plugin::testing {

using namespace std::chrono_literals;

// How long a change may take to reach the kubelet: the goal is 5 s.
inline constexpr std::chrono::milliseconds CHANGE_LIMIT = 5s;

class FakeKubelet {
 public:
  explicit FakeKubelet(std::string directory);
  ~FakeKubelet();
  FakeKubelet(const FakeKubelet&) = delete;
  FakeKubelet& operator=(const FakeKubelet&) = delete;

  // Refuses the next `count` registrations with `message`.
  void refuse(int count, std::string message);
  // The registrations that arrived (refused ones too), once there are at
  // least `count`, or what there is after `limit`.
  std::vector<v1beta1::RegisterRequest> registrations(
      std::size_t count, std::chrono::milliseconds limit = CHANGE_LIMIT);
  // As a restarting kubelet does: stops, removes its own socket (and the
  // plugins' sockets in the directory, as the kubelet does), and serves a
  // new kubelet.sock.
  void restart(bool remove_plugin_sockets = true);

  // A client of the plugin's socket `endpoint` (a file name in the directory).
  std::unique_ptr<v1beta1::DevicePlugin::Stub> plugin(const std::string& endpoint) const;

  const std::string& directory() const { return directory_; }

 private:
  class Service;
  void start();
  void stop();

  std::string directory_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

// ListAndWatch as the kubelet keeps it open: every list the plugin sends,
// read on a thread of its own.
class DeviceStream {
 public:
  explicit DeviceStream(v1beta1::DevicePlugin::Stub& plugin);
  ~DeviceStream();
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  // ID -> health of the latest list.
  using Health = std::map<std::string, std::string>;
  // Waits up to `limit` for a list that `wanted` accepts; the last list
  // seen either way.
  std::pair<bool, v1beta1::ListAndWatchResponse> wait_for(
      const std::function<bool(const v1beta1::ListAndWatchResponse&)>& wanted,
      std::chrono::milliseconds limit = CHANGE_LIMIT);
  // Waits for a list whose healths are `health`.
  [[nodiscard]] bool wait_for_health(const Health& health,
                                     std::chrono::milliseconds limit = CHANGE_LIMIT);
  // The stream ended (the plugin's server stopped).
  bool ended() const;

 private:
  grpc::ClientContext context_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<v1beta1::ListAndWatchResponse> lists_;
  bool ended_ = false;
  std::thread reader_;
};

DeviceStream::Health health_of(const v1beta1::ListAndWatchResponse& list);

// The plugin as its own process: standard error to a file, killed if the
// test ends before it does.
class PluginProcess {
 public:
  PluginProcess(std::vector<std::string> args, std::map<std::string, std::string> environment);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Sends `signal` and waits for the exit status (-1 when killed by a signal).
  int stop(int signal);
  // Waits up to `limit` for the process to end on its own; its status, or
  // nullopt while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // What it wrote to standard error so far.
  std::string errors() const;

 private:
  pid_t pid_ = -1;
  std::string errors_path_;
};

}  // namespace tav_device_plugin::testing
