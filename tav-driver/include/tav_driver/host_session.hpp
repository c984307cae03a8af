// HostSession: the host's end of the host exchange protocol. It lays every
// host page of an application out in one pinned arena, attaches the pages to
// the card, runs the startup handshake, and invokes host calls through the
// phase handshake on HSP register 0x3030.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tav_driver/buffer_attachments.hpp"
#include "tav_driver/device.hpp"
#include "tav_driver/driver_error.hpp"
#include "tav_driver/host_buffer.hpp"
#include "tav_driver/host_data.hpp"
#include "tav_driver/host_session_timing.hpp"
#include "tav_package/application.hpp"

namespace tav_driver {

// Written with HOST_ATTACH_PREPARE_VALUE before the startup mark and before
// each page is attached.
inline constexpr std::uint32_t HOST_ATTACH_PREPARE_REGISTER = 0x3044;
inline constexpr std::uint32_t HOST_ATTACH_PREPARE_VALUE = 0x800;
// Time limit of every mark wait of a session.
inline constexpr std::chrono::nanoseconds HOST_MARK_TIMEOUT = std::chrono::seconds(10);
// Pause between two register reads of a session's mark waits.
inline constexpr std::chrono::nanoseconds HOST_POLL_INTERVAL = std::chrono::microseconds(100);

// The page table of an arena and the arena length it needs (the end of the
// last page; may be 0).
struct HostPageLayout {
  HostPageTable pages;
  std::size_t storage_size = 0;
};

// Lays `pages` out in stored order, each at the first multiple of
// `host_page_size` at or after the end of the page before it. A later page
// with an index already present replaces it in the table but keeps the
// earlier page's space. Invalid "invalid host page size" unless the size is a
// positive power of two; Invalid "host page arena is too large" when an
// offset or the length overflows.
[[nodiscard]] std::expected<HostPageLayout, DriverError> layout_host_pages(
    std::span<const tav_package::HostPage> pages, long host_page_size);

// The random delay before each host synchronisation write, when switched on.
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::uint64_t max_micros = 0;
};

class HostSession;

// The streaming data step, run once per phase before its acknowledgement.
template <typename Hook>
concept BeforeAckHook = requires(Hook& hook, HostSession& session, std::uint32_t phase) {
  { hook(session, phase) } -> std::convertible_to<std::expected<void, DriverError>>;
};

// The before-acknowledgement hook of whole-call mode: nothing to move.
struct NoBatchStep {
  [[nodiscard]] std::expected<void, DriverError> operator()(HostSession&, std::uint32_t) const {
    return {};
  }
};

// Borrows its Device for its whole life and must be destroyed before it.
// Destruction detaches the attached pages (last attached first) before the
// arena is released; it sends no detach-all request.
class HostSession {
 public:
  // Takes over `protocol` after checking it with the package's host exchange
  // rules (their error, as a package error, when broken), lays out the pages
  // and allocates the zero-filled arena under `pages`. Reads no register,
  // sends no request.
  [[nodiscard]] static std::expected<HostSession, DriverError> create(
      const Device& device, tav_package::HostExchange protocol,
      PagePolicy pages = PagePolicy::HugeWhereOffered);
  // The same with the host page size given instead of queried.
  [[nodiscard]] static std::expected<HostSession, DriverError> create(
      const Device& device, tav_package::HostExchange protocol, long host_page_size,
      PagePolicy pages = PagePolicy::HugeWhereOffered);

  HostSession(HostSession&&) noexcept = default;
  // Assigning would release the old arena before its pages are detached.
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession() = default;

  // --- Set-up and attachment.
  // The startup handshake: 0x3044 write, delay, mark 1 on 0x302C, wait for
  // 0x3030 to read 0, attach, acknowledge, wait for 0x3030 to read 0.
  [[nodiscard]] std::expected<void, DriverError> start();
  // Detaches the current pages one by one, sends detach-all, then attaches
  // every page of `attach_order` (each after the 0x3044 write). On failure
  // nothing stays attached and invocations are refused until an attach
  // succeeds.
  [[nodiscard]] std::expected<void, DriverError> attach();
  // The optional delay, then mark 1 on HSP register 0x3030.
  [[nodiscard]] std::expected<void, DriverError> acknowledge_device();
  // The optional delay alone: a uniform draw over [0, max] microseconds,
  // slept on the device's platform clock.
  void delay_host_write();

  // Switches the delay before host synchronisation writes on. A `max_delay`
  // too long to count in 64-bit microseconds draws from the full 64-bit range.
  template <typename Rep, typename Period>
  void set_write_jitter(std::uint64_t seed, std::chrono::duration<Rep, Period> max_delay) {
    write_jitter_ = HostWriteJitter{std::mt19937_64(seed), whole_micros_saturating(max_delay)};
  }
  void clear_write_jitter() { write_jitter_.reset(); }

  // --- Invocation.
  // Runs one host call and returns its output: whole-call mode, or
  // streaming mode when the call's slices share page memory.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> invoke(
      std::string_view name, std::span<const std::uint8_t> input);
  // A copy of the first call named `name`; Invalid "unknown host call {}".
  [[nodiscard]] std::expected<tav_package::HostCall, DriverError> resolve_call(
      std::string_view name) const;
  // Whole-call mode up to the handshake: inputs copied, outputs poisoned,
  // command word written.
  [[nodiscard]] std::expected<tav_package::HostCall, DriverError> prepare(
      std::string_view name, std::span<const std::uint8_t> input);
  // The call's command word, little-endian, into the command page; then a
  // full fence.
  [[nodiscard]] std::expected<void, DriverError> write_command(const tav_package::HostCall& call);
  // Whole-call mode from the handshake on.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> drive(
      const tav_package::HostCall& call);
  // The extra acknowledgement for an odd phase count with outputs, then
  // collect.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> finish(
      const tav_package::HostCall& call);
  // Captures the outputs not captured yet, into the pending accumulator of
  // this call or a fresh one.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> collect(
      const tav_package::HostCall& call);

  // The phase handshake: per phase, wait for 0x3030 to read 0, run
  // `before_ack`, acknowledge, and wait again (a failure of that second wait
  // becomes Timeout "host call {} phase {}/{}: {}").
  template <PollCallback Poll, BeforeAckHook BeforeAck>
  [[nodiscard]] std::expected<void, DriverError> drive_handshake(const tav_package::HostCall& call,
                                                                 Poll&& poll,
                                                                 BeforeAck&& before_ack);

  // Streaming mode up to `finish`: the handshake with the batch step; the
  // output stays pending for `finish`.
  [[nodiscard]] std::expected<tav_package::HostCall, DriverError> invoke_streaming_deferred(
      std::string_view name, std::span<const std::uint8_t> input);
  template <PollCallback Poll>
  [[nodiscard]] std::expected<tav_package::HostCall, DriverError>
  invoke_streaming_deferred_with_poll(std::string_view name, std::span<const std::uint8_t> input,
                                      Poll&& poll);

  // --- Observation.
  const Device& device() const { return *device_; }
  const tav_package::HostExchange& protocol() const { return protocol_; }
  const HostPageTable& pages() const { return pages_; }
  std::span<const std::uint8_t> storage() const { return storage_.bytes(); }
  // Slots attached by the last attach, in attachment order.
  const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_.indices(); }
  bool attached() const {
    return attached_pages_.indices().size() == protocol_.attach_order.size();
  }
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }
  const std::optional<HostWriteJitter>& write_jitter() const { return write_jitter_; }
  // Whether a streaming invocation left output waiting for `finish`.
  bool output_pending() const { return streamed_output_.has_value(); }

 private:
  // A streaming invocation's accumulator, tagged with the call that made it
  // (its position in protocol.calls): it is shaped for that call's outputs
  // and no other call may collect into it.
  struct PendingOutput {
    std::size_t call_index = 0;
    OutputAccumulator output;
  };

  HostSession(const Device& device, tav_package::HostExchange protocol, HostPageTable pages,
              HostBuffer storage, std::vector<bool> streaming_calls);

  const tav_package::HostCall* find_call(std::string_view name) const;
  // prepare for `call`, found by `name` (nullptr: Invalid "unknown host call {}").
  [[nodiscard]] std::expected<void, DriverError> prepare_call(std::string_view name,
                                                              const tav_package::HostCall* call,
                                                              std::span<const std::uint8_t> input);
  // Counts an invocation of `call` (one of protocol_.calls, or nullptr) and
  // returns its number on this session, 1-based per call (0 for nullptr).
  std::uint32_t count_invocation(const tav_package::HostCall* call);
  [[nodiscard]] std::expected<void, DriverError> refuse_unless_attached() const;
  // Steps of the streaming invocation before its handshake.
  [[nodiscard]] std::expected<tav_package::HostCall, DriverError> begin_streaming(
      std::string_view name, std::span<const std::uint8_t> input);
  // The streaming per-phase data step.
  [[nodiscard]] std::expected<void, DriverError> stream_batch(
      const tav_package::HostCall& call, std::span<const std::uint8_t> input,
      std::span<const HostIndexRange> input_batches, std::span<const HostIndexRange> output_batches,
      std::uint32_t phase);
  template <PollCallback Poll>
  [[nodiscard]] std::expected<void, DriverError> wait_for_card(Poll&& poll) const {
    return device_->wait_mark_poll(HSP_SYNC_CONTROL_B, 0, HOST_MARK_TIMEOUT, poll_interval_,
                                   std::forward<Poll>(poll));
  }
  static void log_invoking(const tav_package::HostCall& call);
  static DriverError phase_timeout(const tav_package::HostCall& call, std::uint32_t phase,
                                   const DriverError& error);

  // Declared in the reverse of their release order: members are destroyed
  // last-declared first, and the protocol copy, then the attachments, then
  // the arena must go in that order (pages leave the card before their
  // memory is unmapped).
  const Device* device_;
  std::optional<PendingOutput> streamed_output_;
  std::optional<HostWriteJitter> write_jitter_;
  std::chrono::nanoseconds poll_interval_ = HOST_POLL_INTERVAL;
  // host_call_reuses_storage of each call of protocol_, decided once: the
  // protocol never changes, and an invocation allocates nothing it does not
  // hand back.
  std::vector<bool> streaming_calls_;
  // Invocations so far of each call of protocol_ (numbers the invoke spans).
  std::vector<std::uint32_t> invocation_counts_;
  HostPageTable pages_;
  HostBuffer storage_;
  BufferAttachments attached_pages_;
  tav_package::HostExchange protocol_;
};

template <PollCallback Poll, BeforeAckHook BeforeAck>
std::expected<void, DriverError> HostSession::drive_handshake(const tav_package::HostCall& call,
                                                              Poll&& poll, BeforeAck&& before_ack) {
  log_invoking(call);
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    // Between phases the card waits for us; a stopped call leaves it there,
    // as a failed one does.
    if (device_->stop_requested()) return std::unexpected(stopped_error());
    tav_log::Span span = TAV_SPAN("tav_driver", "phase", tav_log::number("phase", phase),
                                  tav_log::number("phases", call.phases));
    if (auto ready = wait_for_card(poll); !ready) return span.end(std::move(ready));
    if (auto stepped = before_ack(*this, phase); !stepped) {
      return span.end(std::unexpected(std::move(stepped.error())));
    }
    if (auto acknowledged = acknowledge_device(); !acknowledged) {
      return span.end(std::move(acknowledged));
    }
    if (auto cleared = wait_for_card(poll); !cleared) {
      if (is_stopped(cleared.error())) return span.end(std::move(cleared));
      return span.end(std::unexpected(phase_timeout(call, phase, cleared.error())));
    }
  }
  return {};
}

template <PollCallback Poll>
std::expected<tav_package::HostCall, DriverError> HostSession::invoke_streaming_deferred_with_poll(
    std::string_view name, std::span<const std::uint8_t> input, Poll&& poll) {
  std::expected<tav_package::HostCall, DriverError> call = begin_streaming(name, input);
  if (!call) return call;
  const std::vector<HostIndexRange> input_batches = host_batch_ranges(call->input_batch_ends);
  const std::vector<HostIndexRange> output_batches = host_batch_ranges(call->output_batch_ends);
  auto batch_step = [&](HostSession& session, std::uint32_t phase) {
    return session.stream_batch(*call, input, input_batches, output_batches, phase);
  };
  if (auto driven = drive_handshake(*call, poll, batch_step); !driven) {
    return std::unexpected(std::move(driven.error()));
  }
  return call;
}

}  // namespace tav_driver
