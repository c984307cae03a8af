// The Register call.
#include "registration.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api.grpc.pb.h"
#include "service.hpp"

namespace tav_device_plugin {

// The kubelet socket is a filesystem path dialled as a Unix-domain target. The endpoint sent below
// is only the plugin socket's file name, and the header places that file beside the kubelet's
// socket.
std::expected<void, std::string> register_plugin(const Registration& registration,
                                                 std::chrono::milliseconds deadline) {
  const auto channel = grpc::CreateChannel("unix:" + registration.kubelet_socket,
                                           grpc::InsecureChannelCredentials());
  const auto stub = v1beta1::Registration::NewStub(channel);
  v1beta1::RegisterRequest request;
  request.set_version(std::string(API_VERSION));
  request.set_endpoint(registration.endpoint);
  request.set_resource_name(registration.resource_name);
  *request.mutable_options() = plugin_options();
  grpc::ClientContext context;
  // The deadline is turned into an absolute wall-clock time at this moment, so the whole Register
  // call, including connecting, must finish within it.
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  v1beta1::Empty response;
  const grpc::Status status = stub->Register(&context, request, &response);
  if (status.ok()) return {};
  // When the kubelet gives no message, the numeric code is used instead, so the error is never
  // empty; for example, FAILED_PRECONDITION gives "gRPC status 9".
  return std::unexpected(status.error_message().empty()
                             ? fmt::format("gRPC status {}", static_cast<int>(status.error_code()))
                             : status.error_message());
}

}  // namespace tav_device_plugin
