// Duration arithmetic of the host session's write delay: whole microseconds
// of any integral duration, saturating at the largest 64-bit count.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <ratio>

namespace tav_driver {

// `duration` in whole microseconds (rounded down); 0 for a negative one and
// the largest 64-bit value for one that does not fit in 64 bits.
template <std::integral Rep, typename Period>
constexpr std::uint64_t whole_micros_saturating(std::chrono::duration<Rep, Period> duration) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  if (duration.count() <= 0) return 0;
  const auto ticks = static_cast<std::uint64_t>(duration.count());
  // Microseconds per tick, as a reduced fraction num/den.
  using PerTick = std::ratio_divide<Period, std::micro>;
  constexpr auto num = static_cast<std::uint64_t>(PerTick::num);
  constexpr auto den = static_cast<std::uint64_t>(PerTick::den);
  // ticks * num / den without an intermediate overflow: split ticks by den.
  std::uint64_t whole = 0;
  if (__builtin_mul_overflow(ticks / den, num, &whole)) return MAX;
  std::uint64_t rest = 0;
  if (__builtin_mul_overflow(ticks % den, num, &rest)) return MAX;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(whole, rest / den, &total)) return MAX;
  return total;
}

}  // namespace tav_driver
