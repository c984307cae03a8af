// HSP synchronisation marks: writing a mark and the out-of-line parts of the
// mark wait.
#include "tav_driver/sync_marks.hpp"

#include <fmt/format.h>

#include <limits>

#include "tav_driver/device.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {

// Accepts only the two HSP control registers and marks up to MAX_HSP_MARK, checking both before
// anything is written. The read after the write discards its value, and only a failed read is
// reported.
std::expected<void, DriverError> Device::write_sync_mark(std::uint32_t reg,
                                                         std::uint32_t mark) const {
  if (mark > MAX_HSP_MARK) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (reg != HSP_SYNC_CONTROL_A && reg != HSP_SYNC_CONTROL_B) {
    return std::unexpected(DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
  }
  if (auto written = write_config(reg, mark); !written) return written;
  if (auto read_back = read_config(reg); !read_back) {
    return std::unexpected(std::move(read_back.error()));
  }
  return {};
}

// The host's own mark always goes to control A, while control B is written through write_sync_mark
// directly.
std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  return write_sync_mark(HSP_SYNC_CONTROL_A, mark);
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) const {
  return wait_mark_with(reg, expected, timeout, NoPoll{});
}

namespace detail {

void trace_wait_started(std::uint32_t reg, std::uint32_t expected,
                        std::chrono::nanoseconds timeout) {
  // A negative timeout is logged as 0 ms. duration_cast truncates, so a timeout of 1.9 ms logs as
  // 1.
  TAV_LOG_EVENT(
      tav_log::Level::Trace, "tav_driver", "waiting for HSP mark",
      tav_log::display("register", fmt::format("0x{:x}", reg)),
      tav_log::number("expected", expected),
      tav_log::number(
          "timeout_ms",
          static_cast<std::uint64_t>(std::max<std::int64_t>(
              0, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()))));
}

void trace_mark_observed(std::uint32_t reg, std::uint32_t observed) {
  TAV_LOG_EVENT(tav_log::Level::Trace, "tav_driver", "observed HSP mark",
                tav_log::display("register", fmt::format("0x{:x}", reg)),
                tav_log::number("observed", observed));
}

DriverError mark_timeout(std::uint32_t reg, std::uint32_t expected, std::uint32_t observed) {
  return DriverError::timeout(
      fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed));
}

// Saturates instead of overflowing. A zero or negative timeout gives now, and a sum past
// nanoseconds::max() is clamped to max, so now = max − 5 ns with a 10 ns timeout gives max.
std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now,
                                        std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (now > std::chrono::nanoseconds::max() - timeout) return std::chrono::nanoseconds::max();
  return now + timeout;
}

MarkWaitSpan::MarkWaitSpan(std::uint32_t reg, std::uint32_t expected)
    : span_(TAV_SPAN("tav_driver", "mark wait",
                     tav_log::display("register", fmt::format("0x{:x}", reg)),
                     tav_log::number("mark", expected))) {}

// Records the poll count and the outcome, marks the span failed with the error when there is one,
// and then ends the span.
void MarkWaitSpan::finish(const std::expected<void, DriverError>& result) {
  TAV_SPAN_ADD(span_, tav_log::number("polls", polls_),
               tav_log::display("succeeded", result.has_value()));
  if (!result) span_.fail(result.error());
  span_.end();
}

}  // namespace detail
}  // namespace tav_driver
