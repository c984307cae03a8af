// Lays the slices of one tile's plan out on lanes (thread tracks) so that
// every lane nests properly, as trace viewers require: a step's slice holds
// its activities, steps never nest in each other, and an activity that would
// overlap a sibling, or whose step is not on top, starts a slice of its own on
// another lane. Lane 0 is the tile's own track.
//
// Callers place slices in order of start, each step before its activities. Placement is O(log
// lanes), so a plan that piles thousands of activities on top of each other costs no more than a
// plain one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

namespace tavpkg {

class PlanLanes {
 public:
  PlanLanes() : lanes_(1) { free_.push(0); }

  // The lane of a step's slice: the lowest lane with nothing open at `start`.
  std::size_t place_step(std::uint32_t step, std::uint64_t start, std::uint64_t end) {
    const std::size_t lane = place_root(start, end, step);
    if (step >= step_lane_.size()) step_lane_.resize(std::size_t{step} + 1, NONE);
    step_lane_[step] = lane;
    return lane;
  }

  // The lane of an activity of `step`: inside its step's slice when nothing
  // else of the step is open there, else the lowest free lane.
  std::size_t place_activity(std::uint32_t step, std::uint64_t start, std::uint64_t end) {
    if (step < step_lane_.size() && step_lane_[step] != NONE) {
      Lane& own = lanes_[step_lane_[step]];
      if (own.root_step == step && own.child_end <= start && end <= own.root_end) {
        own.child_end = end;
        return step_lane_[step];
      }
    }
    return place_root(start, end, std::nullopt);
  }

  std::size_t count() const { return lanes_.size(); }

 private:
  static constexpr std::size_t NONE = SIZE_MAX;

  struct Lane {
    std::uint64_t root_end = 0;
    std::optional<std::uint32_t> root_step;
    std::uint64_t child_end = 0;
  };

  std::size_t place_root(std::uint64_t start, std::uint64_t end,
                         std::optional<std::uint32_t> step) {
    while (!busy_.empty() && busy_.top().first <= start) {
      free_.push(busy_.top().second);
      busy_.pop();
    }
    std::size_t lane = lanes_.size();
    if (free_.empty()) {
      lanes_.emplace_back();
    } else {
      lane = free_.top();
      free_.pop();
    }
    lanes_[lane] = Lane{end, step, start};
    busy_.emplace(end, lane);
    return lane;
  }

  std::vector<Lane> lanes_;
  std::vector<std::size_t> step_lane_;
  using Busy = std::pair<std::uint64_t, std::size_t>;  // (root end, lane)
  std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy_;
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free_;
};

}  // namespace tavpkg
