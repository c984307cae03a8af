// HSP synchronisation marks: the poll interval and the pieces of the mark
// wait that need not live in the header-only wait loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "tav_driver/driver_error.hpp"
#include "tav_log/span.hpp"

namespace tav_driver {

// The pause between register reads of wait_mark and wait_mark_with.
inline constexpr std::chrono::nanoseconds DEFAULT_POLL_INTERVAL = std::chrono::microseconds(100);

// A mark is 16 bits; only the low half of an observed register is the mark.
inline constexpr std::uint32_t MAX_HSP_MARK = 0xFFFF;

namespace detail {
// TRACE "waiting for HSP mark".
void trace_wait_started(std::uint32_t reg, std::uint32_t expected,
                        std::chrono::nanoseconds timeout);
// TRACE "observed HSP mark".
void trace_mark_observed(std::uint32_t reg, std::uint32_t observed);
// Timeout "HSP register 0x{}: expected {}, observed {}".
DriverError mark_timeout(std::uint32_t reg, std::uint32_t expected, std::uint32_t observed);
// `now + timeout`, saturating instead of overflowing; a negative timeout
// counts as zero.
std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now,
                                        std::chrono::nanoseconds timeout);

// The span of one mark wait ("mark wait": register, mark, then polls,
// succeeded and the error). Unrecorded, it only counts register reads.
class MarkWaitSpan {
 public:
  MarkWaitSpan(std::uint32_t reg, std::uint32_t expected);
  void polled() { ++polls_; }
  [[nodiscard]] std::expected<void, DriverError> end(std::expected<void, DriverError> result) {
    if (span_.active()) finish(result);
    return result;
  }

 private:
  void finish(const std::expected<void, DriverError>& result);

  tav_log::Span span_;
  std::uint64_t polls_ = 0;
};
}  // namespace detail

}  // namespace tav_driver
