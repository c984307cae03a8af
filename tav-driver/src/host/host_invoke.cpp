// Invoking a host call: the mode choice, whole-call preparation and driving,
// the command word, and collecting the output.
#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <utility>

#include "host_output.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_log/log.hpp"
#include "tav_log/span.hpp"

namespace tav_driver {

using tav_package::HostCall;

// Picks the mode from the session's per-call flag, which is set when two of a call's slices share
// page memory. A streaming call runs the deferred handshake and then finish. A whole call is
// prepared (inputs copied, outputs poisoned, command word written) and then driven. An unknown
// name never counts as streaming, so it falls through to prepare_call, which refuses it.
std::expected<std::vector<std::uint8_t>, DriverError> HostSession::invoke(
    std::string_view name, std::span<const std::uint8_t> input) {
  if (auto ready = refuse_unless_attached(); !ready) return std::unexpected(ready.error());
  // Between invocations: a stopped run starts no further call.
  if (device_->stop_requested()) return std::unexpected(stopped_error());
  // The pointer difference gives the call's position in protocol_.calls. create builds
  // streaming_calls_ with one entry per call in that same order, so the index always fits.
  const HostCall* found = find_call(name);
  const bool streaming = found != nullptr &&
                         streaming_calls_[static_cast<std::size_t>(found - protocol_.calls.data())];
  // An unknown name counts as invocation 0, so the span still records the name before prepare_call
  // refuses it.
  const std::uint32_t invocation = count_invocation(found);
  tav_log::Span span = TAV_SPAN("tav_driver", "invoke", tav_log::text("call", name),
                                tav_log::number("invocation", invocation),
                                tav_log::text("mode", streaming ? "streaming" : "whole call"));
  if (streaming) {
    std::expected<HostCall, DriverError> call = invoke_streaming_deferred(name, input);
    if (!call) return span.end(std::unexpected(std::move(call.error())));
    return span.end(finish(*call));
  }
  // The session's own call, not a copy: an invocation allocates nothing but
  // the output it hands back.
  if (auto prepared = prepare_call(name, found, input); !prepared) {
    return span.end(std::unexpected(std::move(prepared.error())));
  }
  // found is not null here, because prepare_call refuses a null call.
  return span.end(drive(*found));
}

// Returns the call by value, unlike invoke's whole-call path, so the caller keeps its own copy.
std::expected<HostCall, DriverError> HostSession::resolve_call(std::string_view name) const {
  const HostCall* found = find_call(name);
  if (found == nullptr) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  return *found;
}

// Does the same preparation as a whole-call invoke and hands back a copy of the call, which the
// caller then drives itself.
std::expected<HostCall, DriverError> HostSession::prepare(std::string_view name,
                                                          std::span<const std::uint8_t> input) {
  const HostCall* found = find_call(name);
  if (auto prepared = prepare_call(name, found, input); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  return *found;
}

// The order is inputs, then poison, then the command word. write_command ends with the fence, so
// all three are in memory before the card is signalled. A failure partway leaves the bytes already
// written in the arena.
std::expected<void, DriverError> HostSession::prepare_call(std::string_view name,
                                                           const HostCall* call,
                                                           std::span<const std::uint8_t> input) {
  tav_log::Span span =
      TAV_SPAN("tav_driver", "copy inputs", tav_log::number("input_bytes", input.size()));
  if (call == nullptr) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  if (auto copied = copy_input(storage_.bytes_mut(), pages_, *call, input); !copied) {
    return span.end(std::unexpected(std::move(copied.error())));
  }
  if (auto poisoned = poison_output(storage_.bytes_mut(), pages_, *call); !poisoned) {
    return span.end(std::unexpected(std::move(poisoned.error())));
  }
  if (auto written = write_command(*call); !written) {
    return span.end(std::unexpected(std::move(written.error())));
  }
  return {};
}

// Testing offset > size first keeps size - offset from wrapping. For a 16-byte page, offset 12
// leaves 4 bytes and passes, while offset 13 leaves 3 and is refused.
std::expected<void, DriverError> HostSession::write_command(const HostCall& call) {
  const auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) return std::unexpected(DriverError::invalid("missing command page"));
  // A session's exchange keeps the word inside its page whenever it has
  // calls; a call handed in from elsewhere must not move it out.
  if (protocol_.command_offset > page->second.size ||
      page->second.size - protocol_.command_offset < 4) {
    return std::unexpected(DriverError::invalid("command word outside its page"));
  }
  std::uint8_t* word = storage_.data() + page->second.offset + protocol_.command_offset;
  // Stores the command little-endian: 0x00000102 becomes bytes 02 01 00 00.
  for (int i = 0; i < 4; ++i) word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  // Inputs, poison and the word must all be in memory before the register
  // access that lets the card read them.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

// The completion event is logged only when both the handshake and collection succeed.
std::expected<std::vector<std::uint8_t>, DriverError> HostSession::drive(const HostCall& call) {
  if (auto driven = drive_handshake(call, NoPoll{}, NoBatchStep{}); !driven) {
    return std::unexpected(std::move(driven.error()));
  }
  std::expected<std::vector<std::uint8_t>, DriverError> output = finish(call);
  if (!output) return output;
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "host exchange call completed",
                tav_log::text("call", call.name), tav_log::number("output_bytes", output->size()));
  return output;
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::finish(const HostCall& call) {
  // A call with outputs and an odd phase count needs one more acknowledge and wait before its
  // pages are read. For example, 3 phases take this step, while 2 phases collect at once.
  if (!call.outputs.empty() && call.phases % 2 == 1) {
    if (auto acknowledged = acknowledge_device(); !acknowledged) {
      return std::unexpected(std::move(acknowledged.error()));
    }
    if (auto cleared = wait_for_card(NoPoll{}); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  return collect(call);
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(const HostCall& call) {
  tav_log::Span span = TAV_SPAN("tav_driver", "capture outputs");
  // std::exchange leaves streamed_output_ empty, so a pending accumulator is used by at most one
  // collect.
  std::optional<PendingOutput> pending = std::exchange(streamed_output_, std::nullopt);
  // Only the call that started the accumulator may collect into it: it is
  // sized for that call's outputs, and its count says how many of that
  // call's slices it holds already.
  const bool ours = pending && pending->call_index < protocol_.calls.size() &&
                    protocol_.calls[pending->call_index].name == call.name &&
                    pending->output.buffer.size() == host_data_size(call.outputs) &&
                    pending->output.count <= call.outputs.size();
  // Either resumes the accumulator streaming batches already filled, or starts a zero-filled
  // string with a count of 0.
  OutputAccumulator output;
  if (ours) {
    output = std::move(pending->output);
  } else {
    std::expected<std::vector<std::uint8_t>, DriverError> fresh = new_output_string(call);
    if (!fresh) return span.end(std::move(fresh));
    output.buffer = std::move(*fresh);
  }
  // The ours check bounds count by the number of outputs, so subspan stays in range. With 5
  // outputs and count 3, only slices 3 and 4 are captured here.
  const std::span<const tav_package::HostSlice> rest =
      std::span<const tav_package::HostSlice>(call.outputs).subspan(output.count);
  if (auto captured = capture_output(storage_.bytes(), pages_, rest, output); !captured) {
    return span.end(std::unexpected(std::move(captured.error())));
  }
  return std::move(output.buffer);
}

// A per-call counter indexed like streaming_calls_. The first invocation of a call returns 1, and
// 0 is left for unknown names.
std::uint32_t HostSession::count_invocation(const HostCall* call) {
  if (call == nullptr) return 0;
  return ++invocation_counts_[static_cast<std::size_t>(call - protocol_.calls.data())];
}

// A linear search; with duplicate names, the first match wins.
const HostCall* HostSession::find_call(std::string_view name) const {
  for (const HostCall& call : protocol_.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

std::expected<void, DriverError> HostSession::refuse_unless_attached() const {
  if (attached()) return {};
  return std::unexpected(DriverError::invalid("host session not attached"));
}

void HostSession::log_invoking(const HostCall& call) {
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "invoking host exchange call",
                tav_log::text("call", call.name), tav_log::number("command", call.command),
                tav_log::number("phases", call.phases));
}

// Turns the error into a timeout with context, for example "host call x phase 2/3: " followed by
// the original message.
DriverError HostSession::phase_timeout(const HostCall& call, std::uint32_t phase,
                                       const DriverError& error) {
  return DriverError::timeout(
      fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, error.display()));
}

}  // namespace tav_driver
