// Profile plans, matched by physical tile; their steps paired by position.
#include "field_table.hpp"
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::ProfileStep;
using tav_package::TileProfilePlan;

// Pairs are kept in stored order and compared as whole vectors, so reordered metadata counts as a
// change.
ordered_json metadata(const ProfileStep& s) {
  ordered_json out = ordered_json::array();
  for (const auto& m : s.metadata) out.push_back({{"name", m.name}, {"value", m.value}});
  return out;
}

// Each activity is shown with its kind by name and its cycle span, fanout and paired flag, in
// stored order.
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

// A step on one side is shown without its metadata, activities and cycles,
// which can be long; a change to any of them is reported.
constexpr Field<ProfileStep> STEP_FIELDS[] = {
    member<&ProfileStep::local_index>("local_index"),
    member<&ProfileStep::phase>("phase"),
    member<&ProfileStep::epoch>("epoch"),
    member<&ProfileStep::operation>("operation"),
    {"kind", [](const ProfileStep& s) { return ordered_json(step_kind_name(s.kind)); },
     [](const ProfileStep& a, const ProfileStep& b) {
       // Kinds are compared through their names, so two kinds with the same name count as equal.
       return step_kind_name(a.kind) == step_kind_name(b.kind);
     }},
    member<&ProfileStep::kernel>("kernel"),
    {"metadata", metadata,
     [](const ProfileStep& a, const ProfileStep& b) { return a.metadata == b.metadata; }, nullptr,
     false},
    {"exchange_activities", activities,
     [](const ProfileStep& a, const ProfileStep& b) {
       // The three long fields below are left out of a one-sided step but still compared whole.
       // Any difference is printed as the full old and new lists.
       return a.exchange_activities == b.exchange_activities;
     },
     nullptr, false},
    {"exchange_event_cycles",
     [](const ProfileStep& s) { return ordered_json(s.exchange_event_cycles); },
     [](const ProfileStep& a, const ProfileStep& b) {
       return a.exchange_event_cycles == b.exchange_event_cycles;
     },
     nullptr, false},
};

// A plan on one side shows only its step count. Steps on both sides are paired by position, so
// inserting one early reports every later differing index as changed, plus one added.
constexpr Field<TileProfilePlan> PLAN_FIELDS[] = {
    member<&TileProfilePlan::physical_tile>("physical_tile"),
    {"steps", [](const TileProfilePlan& p) { return ordered_json(p.steps.size()); }, nullptr,
     [](const TileProfilePlan& a, const TileProfilePlan& b) {
       // Each entry's "index" is its position in the list, separate from the step's own
       // local_index, which is compared like any other field.
       return positional_list_diff(std::span(a.steps), std::span(b.steps), record_fn(STEP_FIELDS),
                                   changes_fn(STEP_FIELDS));
     }},
};

}  // namespace

// Plans are matched by physical_tile. A plan stored in a different position relative to the others
// sets order_changed.
ordered_json diff_profile_plans(const tav_package::Application& a,
                                const tav_package::Application& b) {
  return keyed_list_diff(
      std::span(a.profile_tiles), std::span(b.profile_tiles), "physical_tile",
      [](const TileProfilePlan& p) { return p.physical_tile; }, record_fn(PLAN_FIELDS),
      changes_fn(PLAN_FIELDS));
}

}  // namespace tav_package_diff
