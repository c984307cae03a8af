// Device: the open handle on one TAV card, its kernel requests and its
// configuration register window.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tav_driver/cards.hpp"
#include "tav_driver/driver_error.hpp"
#include "tav_driver/platform.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_driver/sync_marks.hpp"

namespace tav_driver {

class Device;

// A caller's work between two polls of a mark wait: receives the device,
// may keep state of its own, and ends the wait early by returning an error.
template <typename Poll>
concept PollCallback = requires(Poll& poll, const Device& device) {
  { poll(device) } -> std::convertible_to<std::expected<void, DriverError>>;
};

// The poll callback of wait_mark: nothing to do, never fails.
struct NoPoll {
  [[nodiscard]] std::expected<void, DriverError> operator()(const Device&) const { return {}; }
};

// Owns the device node's descriptor and the mapping of its configuration
// window; both are valid for the whole life of a Device (a moved-from Device
// owns nothing). Every operation is const: the handle has no mutable state.
// Everything it asks of the kernel and the card goes through its Platform.
class Device {
 public:
  // Opens `path` read-write and close-on-exec, maps the window, and attaches
  // the handle to the card with ID 0. On failure nothing stays open or mapped.
  // `platform` must outlive the Device. A stop requested through `stop`
  // (from another thread) ends the device's waits at their next poll with
  // stopped_error(); an empty token never stops anything.
  //
  // Right after opening, before any mapping or request, the device takes the
  // card's exclusive lock: a card another holds is DriverError::busy, naming
  // the holder, with nothing sent to it.
  [[nodiscard]] static std::expected<Device, DriverError> open(
      std::string_view path, Platform& platform = process_platform(), std::stop_token stop = {});

  // How a card is opened beyond its node.
  struct OpenOptions {
    std::stop_token stop;
    // How long to wait for a card another holds (polling its lock); zero:
    // busy at once.
    std::chrono::nanoseconds wait{0};
    // Hears once, with the busy error, that the open waits for the card.
    std::function<void(const DriverError&)> on_wait;
  };
  // Opens `card` at its node; its identity names it in a busy error (when
  // empty, the node's identity is looked up then).
  [[nodiscard]] static std::expected<Device, DriverError> open(const CardEntry& card,
                                                               Platform& platform,
                                                               const OpenOptions& options);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Unmaps the window, then closes the descriptor; failures are ignored.
  ~Device();

  // --- Bring-up ---
  // Resets the ICU through the mailbox and re-arms the kernel driver's error
  // monitoring around the reset.
  [[nodiscard]] std::expected<void, DriverError> initialize() const;
  // One ICU mailbox transaction; returns the response as the kernel left it.
  [[nodiscard]] std::expected<MailboxMessage, DriverError> mailbox(MailboxMessage request) const;

  // --- Configuration replay ---
  // Checks the image and writes its records in order (reading CCSR back
  // after each), discarding captured writes to the two HSP registers, then
  // clears both HSP registers.
  [[nodiscard]] std::expected<void, DriverError> replay_configuration(
      std::span<const std::uint8_t> bytes) const;
  // Writes 0 to HSP_SYNC_CONTROL_A then HSP_SYNC_CONTROL_B, checking each.
  [[nodiscard]] std::expected<void, DriverError> clear_host_sync_marks() const;

  // --- HSP synchronisation marks ---
  // Writes `mark` (at most 0xFFFF) to one of the two HSP registers and reads
  // it back.
  [[nodiscard]] std::expected<void, DriverError> write_sync_mark(std::uint32_t reg,
                                                                 std::uint32_t mark) const;
  // write_sync_mark on HSP_SYNC_CONTROL_A.
  [[nodiscard]] std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  // Polls `reg` until its low 16 bits equal `expected`, every
  // DEFAULT_POLL_INTERVAL, until `timeout` has passed.
  [[nodiscard]] std::expected<void, DriverError> wait_mark(std::uint32_t reg,
                                                           std::uint32_t expected,
                                                           std::chrono::nanoseconds timeout) const;
  // wait_mark, calling `poll` after every read that missed the mark.
  template <PollCallback Poll>
  [[nodiscard]] std::expected<void, DriverError> wait_mark_with(std::uint32_t reg,
                                                                std::uint32_t expected,
                                                                std::chrono::nanoseconds timeout,
                                                                Poll poll) const {
    return wait_mark_poll(reg, expected, timeout, DEFAULT_POLL_INTERVAL, poll);
  }
  // The general wait: reads `reg` at least once; after each read that misses
  // the mark calls `poll` once (an error ends the wait with it), then checks
  // the deadline, then sleeps `interval` (not at all when zero).
  template <PollCallback Poll>
  [[nodiscard]] std::expected<void, DriverError> wait_mark_poll(std::uint32_t reg,
                                                                std::uint32_t expected,
                                                                std::chrono::nanoseconds timeout,
                                                                std::chrono::nanoseconds interval,
                                                                Poll&& poll) const;

  // --- Host buffer attachments ---
  // Registers `size` bytes at `address` as slot `index` with the card. The
  // caller keeps the memory alive and unmoved until the slot is detached.
  [[nodiscard]] std::expected<void, DriverError> attach_buffer(std::uint32_t index,
                                                               std::uint8_t* address,
                                                               std::size_t size) const;
  // Detaches slot `index`; the kernel's answer is ignored.
  void detach_buffer(std::uint32_t index) const;
  [[nodiscard]] std::expected<void, DriverError> detach_all_buffers() const;

  // --- Tile memory initialisation through the hardware autoloader ---
  [[nodiscard]] std::expected<void, DriverError> initialize_tile_memory(
      std::size_t tile_count, std::span<const std::uint8_t> prefix) const;
  [[nodiscard]] std::expected<void, DriverError> wait_autoloader(
      std::chrono::nanoseconds timeout) const;

  // --- Primitives ---
  // Sends `request` with an integer argument; any non-zero result is an Io
  // error named `operation` (static text).
  [[nodiscard]] std::expected<void, DriverError> ioctl_value(std::uint64_t request,
                                                             std::uint64_t value,
                                                             std::string_view operation) const;
  // Sends `request` with the address of a record the caller keeps alive.
  [[nodiscard]] std::expected<void, DriverError> ioctl_pointer(std::uint64_t request, void* value,
                                                               std::string_view operation) const;
  // One 32-bit volatile load/store at a checked offset.
  [[nodiscard]] std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  [[nodiscard]] std::expected<void, DriverError> write_config(std::uint32_t offset,
                                                              std::uint32_t value) const;
  // Accepts a multiple of 4 no greater than LAST_CONFIG_OFFSET; otherwise
  // Invalid "configuration offset 0x{}".
  [[nodiscard]] static std::expected<void, DriverError> check_offset(std::uint32_t offset);
  // An Io error for `operation` with the calling thread's current errno.
  static DriverError io_error(std::string_view operation);

  // Whether the owner of the device's stop token asked the work under way to
  // stop. Every polling wait (marks, autoloader), a load before each batch,
  // a session before each invocation and phase, and a host write delay end
  // with stopped_error() when it did; the unwinding is that of any error.
  bool stop_requested() const { return stop_.stop_requested(); }
  const std::stop_token& stop_token() const { return stop_; }

  int fd() const { return fd_; }
  // Start of the mapped window; registers are reached through read_config
  // and write_config only.
  const std::uint8_t* config() const { return config_; }
  // The port through which this device reaches the kernel, the card and the
  // clock.
  Platform& platform() const { return *platform_; }

 private:
  [[nodiscard]] static std::expected<Device, DriverError> open_node(
      std::string_view path, const std::optional<std::string>& identity, Platform& platform,
      const OpenOptions& options);
  Device(Platform& platform, int fd, std::uint8_t* config, std::stop_token stop)
      : platform_(&platform), fd_(fd), config_(config), stop_(std::move(stop)) {}
  void release() noexcept;

  Platform* platform_;
  int fd_;
  std::uint8_t* config_;
  std::stop_token stop_;
};

template <PollCallback Poll>
std::expected<void, DriverError> Device::wait_mark_poll(std::uint32_t reg, std::uint32_t expected,
                                                        std::chrono::nanoseconds timeout,
                                                        std::chrono::nanoseconds interval,
                                                        Poll&& poll) const {
  detail::trace_wait_started(reg, expected, timeout);
  detail::MarkWaitSpan span(reg, expected);
  const std::chrono::nanoseconds deadline = detail::deadline_after(platform_->now(), timeout);
  for (;;) {
    std::expected<std::uint32_t, DriverError> value = read_config(reg);
    if (!value) return span.end(std::unexpected(std::move(value.error())));
    span.polled();
    const std::uint32_t observed = *value & MAX_HSP_MARK;
    if (observed == expected) {
      detail::trace_mark_observed(reg, observed);
      return span.end({});
    }
    std::expected<void, DriverError> polled = poll(*this);
    if (!polled) return span.end(std::unexpected(std::move(polled.error())));
    if (platform_->now() >= deadline) {
      return span.end(std::unexpected(detail::mark_timeout(reg, expected, observed)));
    }
    if (stop_requested()) return span.end(std::unexpected(stopped_error()));
    if (interval > std::chrono::nanoseconds::zero()) platform_->sleep(interval);
  }
}

}  // namespace tav_driver
