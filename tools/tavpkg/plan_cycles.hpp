// How tavpkg reads a profile plan: the cycle span it draws and counts for an
// exchange activity.
#pragma once

#include <cstdint>
#include <string_view>

#include "tav_package/profile.hpp"

namespace tavpkg {

using tav_package::activity_kind_name;
using tav_package::step_kind_name;

// Cycle counters are 32-bit and every sum of them is taken in 64 bits, so no
// stored value is too large to draw or to add up. An activity that ends before
// it starts cannot be drawn as stored: it keeps its start and gets zero length.
struct CycleSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool clamped = false;
  std::uint64_t cycles() const { return end - start; }
};

inline CycleSpan cycle_span(const tav_package::ProfileExchangeActivity& activity) {
  if (activity.end_cycle < activity.start_cycle) {
    return {activity.start_cycle, activity.start_cycle, true};
  }
  return {activity.start_cycle, activity.end_cycle, false};
}

}  // namespace tavpkg
