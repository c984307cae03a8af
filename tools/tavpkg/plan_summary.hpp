// The text summary of a package's profile plans: per tile, the steps of each
// kind and the exchange-activity cycles, then the busiest tiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tav_package/profile.hpp"

namespace tavpkg {

struct TilePlanSummary {
  std::uint32_t physical_tile = 0;
  // Indexed by ProfileStepKind.
  std::array<std::uint64_t, 4> steps = {};
  std::uint64_t activities = 0;
  // The sum of every activity's length; an activity that ends before it
  // starts adds nothing and is counted in `clamped` instead.
  std::uint64_t exchange_cycles = 0;
  std::uint64_t clamped = 0;
};

// One entry per plan, ordered by physical tile.
std::vector<TilePlanSummary> summarize_plans(std::span<const tav_package::TileProfilePlan> plans);

// The table, then up to `top` tiles with the most exchange cycles (ties by
// tile number), then a note for every tile with clamped activities.
std::string plan_summary_text(std::span<const TilePlanSummary> tiles, std::size_t top);

}  // namespace tavpkg
