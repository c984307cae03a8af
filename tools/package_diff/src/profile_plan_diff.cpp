// Profile plans, matched by physical tile; their steps paired by position.
#include <string_view>

#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::ProfileStep;
using tav_package::TileProfilePlan;

ordered_json metadata(const ProfileStep& s) {
  ordered_json out = ordered_json::array();
  for (const auto& m : s.metadata) out.push_back({{"name", m.name}, {"value", m.value}});
  return out;
}

ordered_json activities(const ProfileStep& s) {
  ordered_json out = ordered_json::array();
  for (const auto& a : s.exchange_activities) {
    out.push_back({{"kind", activity_kind_name(a.kind)},
                   {"start_cycle", a.start_cycle},
                   {"end_cycle", a.end_cycle},
                   {"fanout", a.fanout},
                   {"paired", a.paired}});
  }
  return out;
}

ordered_json step_record(const ProfileStep& s) {
  return {{"local_index", s.local_index},
          {"phase", s.phase},
          {"epoch", s.epoch},
          {"operation", s.operation},
          {"kind", step_kind_name(s.kind)},
          {"kernel", s.kernel}};
}

ordered_json step_changes(const ProfileStep& a, const ProfileStep& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "local_index", a.local_index, b.local_index);
  changed_value(out, "phase", a.phase, b.phase);
  changed_value(out, "epoch", a.epoch, b.epoch);
  changed_value(out, "operation", a.operation, b.operation);
  changed_value(out, "kind", step_kind_name(a.kind), step_kind_name(b.kind));
  changed_value(out, "kernel", a.kernel, b.kernel);
  if (a.metadata != b.metadata) out["metadata"] = {{"a", metadata(a)}, {"b", metadata(b)}};
  if (a.exchange_activities != b.exchange_activities) {
    out["exchange_activities"] = {{"a", activities(a)}, {"b", activities(b)}};
  }
  changed_value(out, "exchange_event_cycles", a.exchange_event_cycles, b.exchange_event_cycles);
  return out;
}

}  // namespace

ordered_json diff_profile_plans(const tav_package::Application& a,
                                const tav_package::Application& b) {
  return keyed_list_diff(
      std::span(a.profile_tiles), std::span(b.profile_tiles), "physical_tile",
      [](const TileProfilePlan& p) { return p.physical_tile; },
      [](const TileProfilePlan& p) {
        return ordered_json{{"physical_tile", p.physical_tile}, {"steps", p.steps.size()}};
      },
      [](const TileProfilePlan& x, const TileProfilePlan& y) {
        ordered_json c = ordered_json::object();
        add_nonempty(c, "steps",
                     positional_list_diff(std::span(x.steps), std::span(y.steps), step_record,
                                          step_changes));
        return c;
      });
}

}  // namespace tav_package_diff
