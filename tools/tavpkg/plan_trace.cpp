// Profile plans as a Trace Event Format trace.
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

using nlohmann::ordered_json;
using tav_package::ProfileExchangeActivity;
using tav_package::ProfileMetadata;
using tav_package::ProfileStep;
using tav_package::TileProfilePlan;

constexpr int PID = 1;
constexpr std::uint32_t STEP = std::numeric_limits<std::uint32_t>::max();

// Metadata as an object in stored order; a name that repeats keeps all its
// values, as an array. Names are found through a hash index: the object's own
// lookup is linear, and a step may carry many entries.
ordered_json metadata_json(const std::vector<ProfileMetadata>& metadata) {
  std::vector<std::pair<std::string_view, ordered_json>> fields;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const ProfileMetadata& entry : metadata) {
    const auto [it, fresh] = index.try_emplace(entry.name, fields.size());
    if (fresh) {
      fields.emplace_back(entry.name, entry.value);
      continue;
    }
    ordered_json& value = fields[it->second].second;
    if (!value.is_array()) value = ordered_json::array({std::move(value)});
    value.push_back(entry.value);
  }
  ordered_json out = ordered_json::object();
  auto& object = out.get_ref<ordered_json::object_t&>();
  object.reserve(fields.size());
  // The names are unique already; the object's own insert would search again.
  for (auto& [name, value] : fields) object.Container::emplace_back(name, std::move(value));
  return out;
}

std::string step_name(const ProfileStep& step) {
  return step.operation.empty() ? std::string(step_kind_name(step.kind)) : step.operation;
}

ordered_json step_args(const ProfileStep& step, const ordered_json& metadata) {
  return {{"local_index", step.local_index},
          {"kind", step_kind_name(step.kind)},
          {"operation", step.operation},
          {"kernel", step.kernel},
          {"phase", step.phase},
          {"epoch", step.epoch},
          {"exchange_event_cycles", step.exchange_event_cycles},
          {"activities", step.exchange_activities.size()},
          {"metadata", metadata}};
}

ordered_json activity_args(const ProfileStep& step, const ordered_json& metadata,
                           const ProfileExchangeActivity& activity, const CycleSpan& span) {
  ordered_json args = {{"operation", step.operation},
                       {"kernel", step.kernel},
                       {"phase", step.phase},
                       {"epoch", step.epoch},
                       {"fanout", activity.fanout},
                       {"paired", activity.paired},
                       {"metadata", metadata},
                       {"step", step.local_index},
                       {"start_cycle", activity.start_cycle},
                       {"end_cycle", activity.end_cycle}};
  if (span.clamped) args["clamped"] = "end_cycle before start_cycle: drawn with zero length";
  return args;
}

ordered_json metadata_event(const char* name, int tid, ordered_json args) {
  ordered_json e = {{"name", name}, {"ph", "M"}, {"pid", PID}};
  if (tid >= 0) e["tid"] = tid;
  e["args"] = std::move(args);
  return e;
}

// One slice of a tile before it becomes an event.
struct Item {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t step = 0;      // position in the plan
  std::uint32_t activity = 0;  // position in the step, or STEP
};

// An event on one lane, with the cycle it starts at for ordering.
struct LaneEvent {
  std::uint64_t start = 0;
  ordered_json json;
};

class TraceBuilder {
 public:
  explicit TraceBuilder(const PlanTraceOptions& options) : options_(options) {
    result_.json["traceEvents"] = ordered_json::array();
    events().push_back(metadata_event("process_name", -1, {{"name", options.process_name}}));
  }

  void add_tile(const TileProfilePlan& plan) {
    // Steps with activities become slices, laid out on lanes in start order.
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
    // At one start cycle, steps come before the activities they hold, and
    // shorter slices first: a zero-length activity then sits before the
    // sibling that starts where it is, instead of overlapping it.
    std::ranges::sort(items, [](const Item& a, const Item& b) {
      if (a.start != b.start) return a.start < b.start;
      const bool a_step = a.activity == STEP;
      const bool b_step = b.activity == STEP;
      if (a_step != b_step) return a_step;
      if (a.end != b.end) return a.end < b.end;
      return a.step != b.step ? a.step < b.step : a.activity < b.activity;
    });

    // Built once per step: every activity of the step repeats it.
    std::vector<ordered_json> metadata;
    metadata.reserve(plan.steps.size());
    for (const ProfileStep& step : plan.steps) metadata.push_back(metadata_json(step.metadata));

    PlanLanes lanes;
    std::vector<std::vector<LaneEvent>> lane_events(1);
    const int tid0 = next_tid_;
    for (const Item& item : items) {
      const ProfileStep& step = plan.steps[item.step];
      std::size_t lane = 0;
      ordered_json event;
      if (item.activity == STEP) {
        lane = lanes.place_step(item.step, item.start, item.end);
        ordered_json args = step_args(step, metadata[item.step]);
        const auto clamped = std::ranges::count_if(
            step.exchange_activities, [](const auto& a) { return cycle_span(a).clamped; });
        if (clamped > 0) args["clamped_activities"] = clamped;
        event = slice(step_name(step), step_kind_name(step.kind), item, lane, std::move(args));
      } else {
        const ProfileExchangeActivity& activity = step.exchange_activities[item.activity];
        const CycleSpan span = cycle_span(activity);
        if (span.clamped) ++result_.clamped;
        lane = lanes.place_activity(item.step, item.start, item.end);
        event = slice(std::string(activity_kind_name(activity.kind)), "activity", item, lane,
                      activity_args(step, metadata[item.step], activity, span));
      }
      if (lane >= lane_events.size()) lane_events.resize(lane + 1);
      lane_events[lane].push_back({item.start, std::move(event)});
    }

    // A step without activities is an instant where the steps stored before
    // it ended: the plan's order is all it says about when it runs.
    std::uint64_t reached = 0;
    for (std::size_t s = 0; s < plan.steps.size(); ++s) {
      const ProfileStep& step = plan.steps[s];
      if (step.exchange_activities.empty()) {
        ordered_json e = {{"name", step_name(step)},
                          {"cat", step_kind_name(step.kind)},
                          {"ph", "i"},
                          {"ts", micros_at(reached)},
                          {"pid", PID},
                          {"tid", tid0},
                          {"s", "t"},
                          {"args", step_args(step, metadata[s])}};
        lane_events[0].push_back({reached, std::move(e)});
      }
      for (const auto& activity : step.exchange_activities) {
        reached = std::max(reached, cycle_span(activity).end);
      }
    }
    if (plan.steps.empty()) {
      lane_events[0].push_back(
          {0,
           {{"name", "no steps"},
            {"cat", "plan"},
            {"ph", "i"},
            {"ts", 0.0},
            {"pid", PID},
            {"tid", tid0},
            {"s", "t"},
            {"args", {{"physical_tile", plan.physical_tile}, {"note", "the plan has no steps"}}}}});
    }
    // Slices are already in start order; instants join them, after the slices
    // that start at the same cycle.
    std::ranges::stable_sort(lane_events[0], {}, &LaneEvent::start);

    for (std::size_t lane = 0; lane < lane_events.size(); ++lane) {
      const int tid = tid0 + static_cast<int>(lane);
      const std::string name = lane == 0
                                   ? fmt::format("tile {}", plan.physical_tile)
                                   : fmt::format("tile {} (overlap {})", plan.physical_tile, lane);
      events().push_back(metadata_event("thread_name", tid, {{"name", name}}));
      events().push_back(metadata_event("thread_sort_index", tid, {{"sort_index", tid}}));
      for (LaneEvent& e : lane_events[lane]) {
        events().push_back(std::move(e.json));
        ++result_.events;
      }
    }
    result_.tracks += lane_events.size();
    next_tid_ += static_cast<int>(lane_events.size());
  }

  PlanTrace finish() && {
    result_.json["displayTimeUnit"] = "ns";
    result_.json["otherData"] = {{"clock_mhz", options_.clock_mhz},
                                 {"clamped_activities", result_.clamped}};
    return std::move(result_);
  }

 private:
  ordered_json& events() { return result_.json["traceEvents"]; }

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

  ordered_json slice(std::string name, std::string_view cat, const Item& item, std::size_t lane,
                     ordered_json args) const {
    const std::uint64_t start = grid_units(item.start);
    return {{"name", std::move(name)},
            {"cat", cat},
            {"ph", "X"},
            {"ts", micros(start)},
            {"dur", micros(grid_units(item.end) - start)},
            {"pid", PID},
            {"tid", next_tid_ + static_cast<int>(lane)},
            {"args", std::move(args)}};
  }

  PlanTraceOptions options_;
  PlanTrace result_;
  int next_tid_ = 1;
};

}  // namespace

PlanTrace plan_trace(std::span<const TileProfilePlan> plans, const PlanTraceOptions& options) {
  std::vector<const TileProfilePlan*> ordered;
  ordered.reserve(plans.size());
  for (const TileProfilePlan& plan : plans) ordered.push_back(&plan);
  std::ranges::stable_sort(ordered, {}, &TileProfilePlan::physical_tile);
  TraceBuilder builder(options);
  for (const TileProfilePlan* plan : ordered) builder.add_tile(*plan);
  return std::move(builder).finish();
}

std::string plan_trace_text(const ordered_json& trace) {
  // Text that is not UTF-8 cannot come from a package the reader accepted;
  // replacing it keeps a hand-made record from ending the tool.
  constexpr auto REPLACE = ordered_json::error_handler_t::replace;
  std::string out = "{\"traceEvents\": [\n";
  const auto& events = trace["traceEvents"];
  for (std::size_t i = 0; i < events.size(); ++i) {
    out += events[i].dump(-1, ' ', false, REPLACE);
    out += i + 1 < events.size() ? ",\n" : "\n";
  }
  out += "],\n";
  bool first = true;
  for (const auto& [key, value] : trace.items()) {
    if (key == "traceEvents") continue;
    if (!first) out += ",\n";
    first = false;
    out += ordered_json(key).dump() + ": " + value.dump(-1, ' ', false, REPLACE);
  }
  out += "\n}\n";
  return out;
}

}  // namespace tavpkg
