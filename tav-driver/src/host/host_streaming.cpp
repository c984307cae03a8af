// Streaming invocations: calls whose slices share page memory move their
// data in batches between the phases of the handshake.
#include <atomic>

#include "host_output.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_log/span.hpp"

namespace tav_driver {

using tav_package::HostCall;
using tav_package::HostSlice;

std::expected<HostCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  return invoke_streaming_deferred_with_poll(name, input, NoPoll{});
}

std::expected<HostCall, DriverError> HostSession::begin_streaming(
    std::string_view name, std::span<const std::uint8_t> input) {
  if (auto ready = refuse_unless_attached(); !ready) return std::unexpected(ready.error());
  std::expected<HostCall, DriverError> call = resolve_call(name);
  if (!call) return call;
  if (auto valid = validate_input(*call, input); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Whatever an earlier streaming invocation left pending goes now.
  streamed_output_.reset();
  std::expected<std::vector<std::uint8_t>, DriverError> buffer = new_output_string(*call);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  const auto index = static_cast<std::size_t>(find_call(name) - protocol_.calls.data());
  streamed_output_ = PendingOutput{index, OutputAccumulator{std::move(*buffer), 0}};
  if (auto written = write_command(*call); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return call;
}

std::expected<void, DriverError> HostSession::stream_batch(
    const HostCall& call, std::span<const std::uint8_t> input,
    std::span<const HostIndexRange> input_batches, std::span<const HostIndexRange> output_batches,
    std::uint32_t phase) {
  if (phase % 2 == 1) return {};
  const std::size_t batch = phase / 2;
  if (batch < input_batches.size()) {
    const HostIndexRange range = input_batches[batch];
    tav_log::Span span = TAV_SPAN("tav_driver", "copy inputs", tav_log::number("batch", batch));
    for (std::size_t i = range.start; i < range.end; ++i) {
      if (auto copied = copy_input_slice(storage_.bytes_mut(), pages_, call.inputs[i], input);
          !copied) {
        return span.end(std::move(copied));
      }
    }
  } else {
    // Phase 2I moves nothing; phase 2(I + k) captures output batch k - 1.
    // Once every output batch has had its phase, later even phases have no
    // batch left to capture and move nothing.
    const std::size_t output = batch - input_batches.size();
    if (output >= 1 && output - 1 < output_batches.size() && streamed_output_) {
      const HostIndexRange range = output_batches[output - 1];
      const std::span<const HostSlice> slices =
          std::span<const HostSlice>(call.outputs).subspan(range.start, range.end - range.start);
      tav_log::Span span =
          TAV_SPAN("tav_driver", "capture outputs", tav_log::number("batch", output - 1));
      if (auto captured =
              capture_output(storage_.bytes(), pages_, slices, streamed_output_->output);
          !captured) {
        return span.end(std::move(captured));
      }
    }
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

}  // namespace tav_driver
