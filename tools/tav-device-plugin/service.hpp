// The plugin's side of the device plugin API, served to the kubelet: the
// options, the stream of devices, allocations and preferred allocations.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "api.grpc.pb.h"
#include "board.hpp"

namespace tav_device_plugin {

inline constexpr std::string_view API_VERSION = "v1beta1";
inline constexpr std::string_view HEALTHY = "Healthy";
inline constexpr std::string_view UNHEALTHY = "Unhealthy";

// The options the plugin registers with, and answers GetDevicePluginOptions
// with.
v1beta1::DevicePluginOptions plugin_options();

// The devices on the board as ListAndWatch sends them.
v1beta1::ListAndWatchResponse device_list(const Board::Snapshot& snapshot);

class DeviceService final : public v1beta1::DevicePlugin::Service {
 public:
  // `emulator`: this process's TAV_EMULATOR, handed to containers given
  // emulated cards.
  DeviceService(const Board& board, std::optional<std::string> emulator)
      : board_(board), emulator_(std::move(emulator)) {}

  // Ends the open streams: the server is about to stop.
  void close();

  grpc::Status GetDevicePluginOptions(grpc::ServerContext* context, const v1beta1::Empty* request,
                                      v1beta1::DevicePluginOptions* response) override;
  grpc::Status ListAndWatch(grpc::ServerContext* context, const v1beta1::Empty* request,
                            grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) override;
  grpc::Status GetPreferredAllocation(grpc::ServerContext* context,
                                      const v1beta1::PreferredAllocationRequest* request,
                                      v1beta1::PreferredAllocationResponse* response) override;
  grpc::Status Allocate(grpc::ServerContext* context, const v1beta1::AllocateRequest* request,
                        v1beta1::AllocateResponse* response) override;
  grpc::Status PreStartContainer(grpc::ServerContext* context,
                                 const v1beta1::PreStartContainerRequest* request,
                                 v1beta1::PreStartContainerResponse* response) override;

 private:
  const Board& board_;
  std::optional<std::string> emulator_;
  std::atomic<bool> closing_{false};
};

}  // namespace tav_device_plugin
