// The text summary of profile plans.
#include "plan_summary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "plan_cycles.hpp"

namespace tavpkg {

using tav_package::ProfileStepKind;
using tav_package::TileProfilePlan;

// Each plan gives one summary row; plans for the same physical tile are not merged, so a tile that
// appears twice gets two rows.
std::vector<TilePlanSummary> summarize_plans(std::span<const TileProfilePlan> plans) {
  std::vector<TilePlanSummary> out;
  out.reserve(plans.size());
  for (const TileProfilePlan& plan : plans) {
    TilePlanSummary tile;
    tile.physical_tile = plan.physical_tile;
    for (const auto& step : plan.steps) {
      // The step kind becomes an index into the four-slot `steps` array; a kind whose value is 4
      // or more is skipped, so the per-kind counts can add up to fewer than `plan.steps.size()`.
      const auto kind = static_cast<std::size_t>(step.kind);
      if (kind < tile.steps.size()) ++tile.steps[kind];
      for (const auto& activity : step.exchange_activities) {
        // `cycle_span` gives zero length to an activity that ends before it starts, so it adds 0
        // to `exchange_cycles` and is counted in `clamped`.
        const CycleSpan span = cycle_span(activity);
        ++tile.activities;
        tile.exchange_cycles += span.cycles();
        if (span.clamped) ++tile.clamped;
      }
    }
    out.push_back(tile);
  }
  // A stable sort keeps rows of an equal tile number in the order their plans were given.
  std::ranges::stable_sort(out, {}, &TilePlanSummary::physical_tile);
  return out;
}

std::string plan_summary_text(std::span<const TilePlanSummary> tiles, std::size_t top) {
  // An empty input prints this single line, with no table and no busiest-tiles list.
  if (tiles.empty()) return "no profile plans\n";
  std::uint64_t steps = 0;
  std::uint64_t activities = 0;
  std::uint64_t cycles = 0;
  for (const auto& t : tiles) {
    // Only the four counted kinds reach this total.
    for (std::uint64_t n : t.steps) steps += n;
    activities += t.activities;
    cycles += t.exchange_cycles;
  }
  std::string out =
      fmt::format("profile plans: {} tiles, {} steps, {} exchange activities, {} exchange cycles\n",
                  tiles.size(), steps, activities, cycles);
  // The header uses the same column widths as each row below, so the columns line up.
  out += fmt::format("{:>10} {:>9} {:>8} {:>16} {:>5} {:>11} {:>16}\n", "tile", "exchange",
                     "compute", "synchronization", "idle", "activities", "exchange cycles");
  for (const auto& t : tiles) {
    out += fmt::format("{:>10} {:>9} {:>8} {:>16} {:>5} {:>11} {:>16}\n", t.physical_tile,
                       t.steps[static_cast<std::size_t>(ProfileStepKind::Exchange)],
                       t.steps[static_cast<std::size_t>(ProfileStepKind::Compute)],
                       t.steps[static_cast<std::size_t>(ProfileStepKind::Synchronization)],
                       t.steps[static_cast<std::size_t>(ProfileStepKind::Idle)], t.activities,
                       t.exchange_cycles);
  }

  std::vector<const TilePlanSummary*> busiest;
  for (const auto& t : tiles) {
    if (t.exchange_cycles > 0) busiest.push_back(&t);
  }
  // Most cycles come first, and ties go to the lower tile number: tiles 3:50, 1:50 and 2:80 come
  // out as 2, 1, 3.
  std::ranges::stable_sort(busiest, [](const TilePlanSummary* a, const TilePlanSummary* b) {
    return a->exchange_cycles != b->exchange_cycles ? a->exchange_cycles > b->exchange_cycles
                                                    : a->physical_tile < b->physical_tile;
  });
  // With `top` = 0, or when no tile has cycles, the list is empty and " none" is printed.
  busiest.resize(std::min(busiest.size(), top));
  out += "tiles with the most exchange cycles:";
  if (busiest.empty()) out += " none";
  out += "\n";
  for (const TilePlanSummary* t : busiest) {
    // `cycles` is not zero here: `busiest` holds only tiles with cycles.
    out +=
        fmt::format("  tile {}: {} cycles ({:.1f}% of all)\n", t->physical_tile, t->exchange_cycles,
                    100.0 * static_cast<double>(t->exchange_cycles) / static_cast<double>(cycles));
  }
  // The clamp notes follow the table's tile order, one line for each tile that has at least one
  // clamped activity.
  for (const auto& t : tiles) {
    if (t.clamped == 0) continue;
    out += fmt::format("tile {}: {} of {} activities end before they start; counted as 0 cycles\n",
                       t.physical_tile, t.clamped, t.activities);
  }
  return out;
}

}  // namespace tavpkg
