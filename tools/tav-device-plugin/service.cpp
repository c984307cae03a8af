// Answering the kubelet.
#include "service.hpp"

#include <fmt/format.h>

#include "allocation.hpp"
#include "tav_log/log.hpp"

namespace tav_device_plugin {
namespace {

// This is the log target shared by every event this file writes.
constexpr std::string_view TARGET = "tav_device_plugin";
// How often an idle stream looks whether its kubelet has gone.
constexpr std::chrono::milliseconds STREAM_POLL{500};

// Copies a repeated protobuf string field into an owned vector for the allocation helpers.
std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

}  // namespace

// The same options are sent in Register and in GetDevicePluginOptions. Pre-start is off, which is
// why PreStartContainer does nothing, and preferred allocation is on, so the kubelet may call
// GetPreferredAllocation.
v1beta1::DevicePluginOptions plugin_options() {
  v1beta1::DevicePluginOptions options;
  options.set_pre_start_required(false);
  options.set_get_preferred_allocation_available(true);
  return options;
}

// Builds one Device per board entry, in snapshot order, with its health taken from healthy(). A
// single NUMA node topology is attached only when the card's NUMA node is known; otherwise the
// device carries no topology.
v1beta1::ListAndWatchResponse device_list(const Board::Snapshot& snapshot) {
  v1beta1::ListAndWatchResponse response;
  for (const DeviceState& state : snapshot.devices) {
    v1beta1::Device* device = response.add_devices();
    device->set_id(state.card.id());
    device->set_health(std::string(state.healthy() ? HEALTHY : UNHEALTHY));
    if (state.card.numa_node)
      device->mutable_topology()->add_nodes()->set_id(*state.card.numa_node);
  }
  return response;
}

// Sets the flag before waking the board, so a stream woken in wait_change already sees give_up as
// true and returns instead of waiting for its next poll.
void DeviceService::close() {
  closing_ = true;
  board_.wake();
}

grpc::Status DeviceService::GetDevicePluginOptions(grpc::ServerContext*, const v1beta1::Empty*,
                                                   v1beta1::DevicePluginOptions* response) {
  *response = plugin_options();
  return grpc::Status::OK;
}

grpc::Status DeviceService::ListAndWatch(
    grpc::ServerContext* context, const v1beta1::Empty*,
    grpc::ServerWriter<v1beta1::ListAndWatchResponse>* writer) {
  // The stream ends either when the server is closing or when the kubelet cancels the call.
  const auto give_up = [&] { return closing_.load() || context->IsCancelled(); };
  for (;;) {
    // The full list is sent first and then again after each change of board version. A failed
    // Write (the kubelet has gone) or a false return from wait_change ends the stream with status
    // OK.
    const Board::Snapshot snapshot = board_.snapshot();
    TAV_LOG_EVENT(tav_log::Level::Debug, TARGET, "sending the device list",
                  tav_log::number("devices", snapshot.devices.size()));
    if (!writer->Write(device_list(snapshot))) return grpc::Status::OK;
    // Passing the version just sent lets wait_change tell a newer board from the one already
    // reported.
    if (!board_.wait_change(snapshot.version, STREAM_POLL, give_up)) return grpc::Status::OK;
  }
}

grpc::Status DeviceService::GetPreferredAllocation(
    grpc::ServerContext*, const v1beta1::PreferredAllocationRequest* request,
    v1beta1::PreferredAllocationResponse* response) {
  // One snapshot serves every container request, so all of them are answered against the same
  // board.
  const Board::Snapshot snapshot = board_.snapshot();
  for (const auto& container : request->container_requests()) {
    // allocation_size is a signed protobuf integer, so a negative value is refused before the cast
    // to size_t, where -1 would become an enormous count.
    if (container.allocation_size() < 0) {
      return {grpc::StatusCode::INVALID_ARGUMENT,
              fmt::format("allocation size {} is negative", container.allocation_size())};
    }
    const std::vector<std::string> chosen =
        preferred_allocation(snapshot.devices, strings(container.available_deviceids()),
                             strings(container.must_include_deviceids()),
                             static_cast<std::size_t>(container.allocation_size()));
    // One answer is added per container request, in request order, even when chosen is empty.
    auto* answer = response->add_container_responses();
    for (const std::string& id : chosen) answer->add_deviceids(id);
  }
  return grpc::Status::OK;
}

grpc::Status DeviceService::Allocate(grpc::ServerContext*, const v1beta1::AllocateRequest* request,
                                     v1beta1::AllocateResponse* response) {
  // The first refused container fails the whole request with INVALID_ARGUMENT, and the answers
  // already built for earlier containers are dropped.
  const Board::Snapshot snapshot = board_.snapshot();
  for (const auto& container : request->container_requests()) {
    auto allocation =
        allocate_container(snapshot.devices, strings(container.devicesids()), emulator_);
    if (!allocation) {
      TAV_LOG_EVENT(tav_log::Level::Warn, TARGET, "allocation refused",
                    tav_log::text("reason", allocation.error()));
      return {grpc::StatusCode::INVALID_ARGUMENT, allocation.error()};
    }
    auto* answer = response->add_container_responses();
    // Each node becomes a DeviceSpec; for example, the tests expect host /dev/tav0 mapped to
    // container /dev/tav0 with "rw".
    for (const DeviceNode& node : allocation->devices) {
      v1beta1::DeviceSpec* spec = answer->add_devices();
      spec->set_container_path(node.container_path);
      spec->set_host_path(node.host_path);
      spec->set_permissions(node.permissions);
    }
    // Environment entries are copied into the envs map, so a repeated name keeps the last value.
    for (const auto& [name, value] : allocation->environment)
      (*answer->mutable_envs())[name] = value;
    TAV_LOG_EVENT(tav_log::Level::Info, TARGET, "allocated cards",
                  tav_log::text("cards", answer->envs().at(tav_driver::VISIBLE_DEVICES_VARIABLE)));
  }
  return grpc::Status::OK;
}

grpc::Status DeviceService::PreStartContainer(grpc::ServerContext*,
                                              const v1beta1::PreStartContainerRequest*,
                                              v1beta1::PreStartContainerResponse*) {
  // Registered without pre_start_required: nothing to do before a start.
  return grpc::Status::OK;
}

}  // namespace tav_device_plugin
