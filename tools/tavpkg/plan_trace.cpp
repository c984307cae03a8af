// Profile plans as a Trace Event Format trace: per tile, the steps and their
// activities laid out on lanes, then written lane by lane.
#include "plan_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plan_cycles.hpp"
#include "plan_lanes.hpp"

namespace tavpkg {
namespace {

using tav_package::ProfileExchangeActivity;
using tav_package::ProfileMetadata;
using tav_package::ProfileStep;
using tav_package::TileProfilePlan;
using tav_runtime::append_json_string;
using tav_runtime::TraceArgs;
using tav_runtime::TraceEventWriter;

constexpr std::uint64_t PID = 1;
constexpr std::uint32_t STEP = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t NO_STEPS = STEP - 1;

// Metadata as a JSON object in stored order; a name that repeats keeps all
// its values, as an array. Names are found through a hash index: a step may
// carry many entries.
std::string metadata_json(const std::vector<ProfileMetadata>& metadata) {
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> fields;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const ProfileMetadata& entry : metadata) {
    const auto [it, fresh] = index.try_emplace(entry.name, fields.size());
    if (fresh) fields.push_back({entry.name, {}});
    fields[it->second].second.push_back(entry.value);
  }
  std::string out = "{";
  for (const auto& [name, values] : fields) {
    if (out.size() > 1) out += ',';
    append_json_string(out, name);
    out += ':';
    if (values.size() > 1) out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, values[i]);
    }
    if (values.size() > 1) out += ']';
  }
  return out + "}";
}

std::string step_name(const ProfileStep& step) {
  return step.operation.empty() ? std::string(step_kind_name(step.kind)) : step.operation;
}

// One slice or instant of a tile before it is written.
struct Item {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t step = 0;      // position in the plan
  std::uint32_t activity = 0;  // position in the step, STEP, or NO_STEPS
  bool instant = false;
};

// The slices of a tile's steps that have activities, and of their
// activities, in the order they are placed: by start; at one start cycle,
// steps before the activities they hold, then shorter slices first (a
// zero-length activity then sits before the sibling that starts where it
// is, instead of overlapping it).
std::vector<Item> slices_of(const TileProfilePlan& plan) {
  std::vector<Item> items;
  for (std::uint32_t s = 0; s < plan.steps.size(); ++s) {
    const ProfileStep& step = plan.steps[s];
    if (step.exchange_activities.empty()) continue;
    Item whole{UINT64_MAX, 0, s, STEP};
    for (std::uint32_t a = 0; a < step.exchange_activities.size(); ++a) {
      const CycleSpan span = cycle_span(step.exchange_activities[a]);
      whole.start = std::min(whole.start, span.start);
      whole.end = std::max(whole.end, span.end);
      items.push_back({span.start, span.end, s, a});
    }
    items.push_back(whole);
  }
  std::ranges::sort(items, [](const Item& a, const Item& b) {
    if (a.start != b.start) return a.start < b.start;
    const bool a_step = a.activity == STEP;
    const bool b_step = b.activity == STEP;
    if (a_step != b_step) return a_step;
    if (a.end != b.end) return a.end < b.end;
    return a.step != b.step ? a.step < b.step : a.activity < b.activity;
  });
  return items;
}

// A step without activities is an instant where the steps stored before it
// ended: the plan's order is all it says about when it runs. A plan without
// steps gets one "no steps" instant.
std::vector<Item> instants_of(const TileProfilePlan& plan) {
  std::vector<Item> instants;
  std::uint64_t reached = 0;
  for (std::uint32_t s = 0; s < plan.steps.size(); ++s) {
    const ProfileStep& step = plan.steps[s];
    if (step.exchange_activities.empty()) instants.push_back({reached, reached, s, STEP, true});
    for (const auto& activity : step.exchange_activities) {
      reached = std::max(reached, cycle_span(activity).end);
    }
  }
  if (plan.steps.empty()) instants.push_back({0, 0, 0, NO_STEPS, true});
  return instants;
}

// Slices on lanes so that each lane nests; instants join lane 0, after the
// slices that start at the same cycle.
std::vector<std::vector<Item>> lay_out(const TileProfilePlan& plan) {
  PlanLanes lanes;
  std::vector<std::vector<Item>> placed(1);
  for (const Item& item : slices_of(plan)) {
    const std::size_t lane = item.activity == STEP
                                 ? lanes.place_step(item.step, item.start, item.end)
                                 : lanes.place_activity(item.step, item.start, item.end);
    if (lane >= placed.size()) placed.resize(lane + 1);
    placed[lane].push_back(item);
  }
  for (const Item& instant : instants_of(plan)) placed[0].push_back(instant);
  std::ranges::stable_sort(placed[0], {}, &Item::start);
  return placed;
}

class TraceBuilder {
 public:
  TraceBuilder(const PlanTraceOptions& options, TraceEventWriter::Output output)
      : options_(options), writer_(std::move(output)) {
    writer_.metadata("process_name", PID, std::nullopt,
                     TraceArgs().text("name", options.process_name));
  }

  void add_tile(const TileProfilePlan& plan) {
    const std::vector<std::vector<Item>> lanes = lay_out(plan);
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      const std::uint64_t tid = next_tid_ + lane;
      const std::string name = lane == 0
                                   ? fmt::format("tile {}", plan.physical_tile)
                                   : fmt::format("tile {} (overlap {})", plan.physical_tile, lane);
      writer_.metadata("thread_name", PID, tid, TraceArgs().text("name", name));
      writer_.metadata("thread_sort_index", PID, tid, TraceArgs().number("sort_index", tid));
      for (const Item& item : lanes[lane]) write_item(plan, item, tid);
    }
    result_.tracks += lanes.size();
    next_tid_ += lanes.size();
  }

  PlanTrace finish() && {
    const std::pair<std::string_view, std::string> other[] = {
        {"otherData", fmt::format(R"({{"clock_mhz": {}, "clamped_activities": {}}})",
                                  options_.clock_mhz, result_.clamped)}};
    writer_.finish(other);
    return result_;
  }

 private:
  void write_item(const TileProfilePlan& plan, const Item& item, std::uint64_t tid) {
    ++result_.events;
    args_.clear();
    if (item.activity == NO_STEPS) {
      args_.number("physical_tile", std::uint64_t{plan.physical_tile})
          .text("note", "the plan has no steps");
      writer_.instant("no steps", "plan", {PID, tid}, 0.0, args_);
      return;
    }
    const ProfileStep& step = plan.steps[item.step];
    if (item.activity == STEP) {
      step_args(step);
      if (item.instant) {
        writer_.instant(step_name(step), step_kind_name(step.kind), {PID, tid},
                        micros_at(item.start), args_);
      } else {
        slice(step_name(step), step_kind_name(step.kind), item, tid);
      }
      return;
    }
    const ProfileExchangeActivity& activity = step.exchange_activities[item.activity];
    const CycleSpan span = cycle_span(activity);
    if (span.clamped) ++result_.clamped;
    // The step's own details are on the step's slice, which holds this one.
    args_.number("step", std::uint64_t{step.local_index})
        .number("fanout", std::uint64_t{activity.fanout})
        .boolean("paired", activity.paired)
        .number("start_cycle", std::uint64_t{activity.start_cycle})
        .number("end_cycle", std::uint64_t{activity.end_cycle});
    if (span.clamped) args_.text("clamped", "end_cycle before start_cycle: drawn with zero length");
    slice(activity_kind_name(activity.kind), "activity", item, tid);
  }

  void step_args(const ProfileStep& step) {
    args_.number("local_index", std::uint64_t{step.local_index})
        .text("kind", step_kind_name(step.kind))
        .text("operation", step.operation)
        .text("kernel", step.kernel)
        .number("phase", std::uint64_t{step.phase})
        .number("epoch", std::uint64_t{step.epoch})
        .number("exchange_event_cycles", std::uint64_t{step.exchange_event_cycles})
        .number("activities", std::uint64_t{step.exchange_activities.size()})
        .raw("metadata", metadata_json(step.metadata));
    const auto clamped = std::ranges::count_if(step.exchange_activities,
                                               [](const auto& a) { return cycle_span(a).clamped; });
    if (clamped > 0) args_.number("clamped_activities", static_cast<std::uint64_t>(clamped));
  }

  // Viewers add ts and dur in double precision, and decimal times rarely
  // add up exactly there: a slice could seem to end after its parent, or after
  // its next sibling starts, and the track would no longer nest. So times are
  // whole multiples of 2^-20 us (about a picosecond): a 32-bit cycle count at
  // 1 MHz is below 2^33 us, so every time, duration and their sum is exact.
  static constexpr int GRID_BITS = 20;
  std::uint64_t grid_units(std::uint64_t cycles) const {
    return ((cycles << GRID_BITS) + options_.clock_mhz / 2) / options_.clock_mhz;
  }
  static double micros(std::uint64_t units) {
    return std::ldexp(static_cast<double>(units), -GRID_BITS);
  }
  double micros_at(std::uint64_t cycles) const { return micros(grid_units(cycles)); }

  void slice(std::string_view name, std::string_view cat, const Item& item, std::uint64_t tid) {
    const std::uint64_t start = grid_units(item.start);
    writer_.complete(name, cat, {PID, tid}, micros(start), micros(grid_units(item.end) - start),
                     args_);
  }

  PlanTraceOptions options_;
  TraceEventWriter writer_;
  PlanTrace result_;
  TraceArgs args_;
  std::uint64_t next_tid_ = 1;
};

}  // namespace

PlanTrace write_plan_trace(std::span<const TileProfilePlan> plans, const PlanTraceOptions& options,
                           TraceEventWriter::Output output) {
  std::vector<const TileProfilePlan*> ordered;
  ordered.reserve(plans.size());
  for (const TileProfilePlan& plan : plans) ordered.push_back(&plan);
  std::ranges::stable_sort(ordered, {}, &TileProfilePlan::physical_tile);
  TraceBuilder builder(options, std::move(output));
  for (const TileProfilePlan* plan : ordered) builder.add_tile(*plan);
  return std::move(builder).finish();
}

}  // namespace tavpkg
