// The profile plans read straight from the message words, with the general
// decoder's bounds, encodings and traversal charges, standing aside where it
// would have to judge.
#include "profile_list_direct.hpp"

#include <capnp/schema.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "reader.hpp"
#include "wire_walk.hpp"

namespace tav_package {
namespace {

using wire::field_offset;
using wire::ListView;
using wire::StructView;
using wire::WireWalk;

// Where the fields sit, from the compiled schema; a field this reader does
// not know of, or one with a default of its own, turns it off (see
// wire::field_offset).
struct FieldPlaces {
  // Each member holds what field_offset returned for one schema field, and is passed unchanged to
  // the WireWalk accessors below.
  std::uint32_t profile_tiles = 0;  // pointer index in the root
  // TileProfilePlan
  std::uint32_t plan_tile = 0;
  std::uint32_t plan_steps = 0;
  // ProfileStep
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::uint32_t operation = 0;
  std::uint32_t step_kind = 0;
  std::uint32_t kernel = 0;
  std::uint32_t metadata = 0;
  std::uint32_t activities = 0;
  std::uint32_t event_cycles = 0;
  // MetadataEntry
  std::uint32_t name = 0;
  std::uint32_t value = 0;
  // ExchangeActivity
  std::uint32_t activity_kind = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint32_t fanout = 0;
  std::uint32_t paired = 0;
  // field_offset clears this through the reference taken in find_field_places, and so can the
  // field-count check. Once it is false, read_profiles_direct returns nullopt on every call.
  bool usable = true;
};

FieldPlaces find_field_places() {
  FieldPlaces p;
  // Every field_offset call is given this same flag, so any one lookup can turn the direct reader
  // off.
  bool& ok = p.usable;
  p.profile_tiles = field_offset(capnp::Schema::from<schema::Application>(), "profileTiles", ok);
  const auto plan = capnp::Schema::from<schema::TileProfilePlan>();
  p.plan_tile = field_offset(plan, "physicalTile", ok);
  p.plan_steps = field_offset(plan, "steps", ok);
  const auto step = capnp::Schema::from<schema::ProfileStep>();
  p.local_index = field_offset(step, "localIndex", ok);
  p.phase = field_offset(step, "phase", ok);
  p.epoch = field_offset(step, "epoch", ok);
  p.operation = field_offset(step, "operation", ok);
  p.step_kind = field_offset(step, "kind", ok);
  p.kernel = field_offset(step, "kernel", ok);
  p.metadata = field_offset(step, "metadata", ok);
  p.activities = field_offset(step, "exchangeActivities", ok);
  p.event_cycles = field_offset(step, "exchangeEventCycles", ok);
  const auto entry = capnp::Schema::from<schema::MetadataEntry>();
  p.name = field_offset(entry, "name", ok);
  p.value = field_offset(entry, "value", ok);
  const auto activity = capnp::Schema::from<schema::ExchangeActivity>();
  p.activity_kind = field_offset(activity, "kind", ok);
  p.start_cycle = field_offset(activity, "startCycle", ok);
  p.end_cycle = field_offset(activity, "endCycle", ok);
  p.fanout = field_offset(activity, "fanout", ok);
  p.paired = field_offset(activity, "paired", ok);
  // The counts 2, 9, 2 and 5 are the numbers of fields looked up above for each struct. A schema
  // that gains a field therefore disables the direct reader instead of having that field silently
  // skipped.
  if (plan.getFields().size() != 2 || step.getFields().size() != 9 ||
      entry.getFields().size() != 2 || activity.getFields().size() != 5) {
    ok = false;
  }
  return p;
}

const FieldPlaces& field_places() {
  // The places are looked up once, on the first call, as a function-local static; later calls
  // reuse them.
  static const FieldPlaces places = find_field_places();
  return places;
}

// A text as an owned string, when it is UTF-8.
bool read_text(WireWalk& walk, const StructView& s, std::uint32_t index, std::string& out) {
  std::string_view text;
  // Returns false when the text field is not taken or checked_text refuses it, and out is then
  // left unchanged.
  if (!walk.text_field(s, index, text)) return false;
  auto checked = checked_text(text);
  if (!checked) return false;
  out = std::move(*checked);
  return true;
}

bool read_activity(WireWalk& walk, const FieldPlaces& places, const StructView& in,
                   ProfileExchangeActivity& out) {
  // Values above PartnerBusy fail the whole direct read, leaving the general decoder to report the
  // unknown enumerant.
  const std::uint16_t kind = walk.u16(in, places.activity_kind);
  if (kind > static_cast<std::uint16_t>(ProfileExchangeActivityKind::PartnerBusy)) return false;
  out.fanout = walk.u16(in, places.fanout);
  out.paired = walk.bit(in, places.paired);
  out.kind = static_cast<ProfileExchangeActivityKind>(kind);
  out.start_cycle = walk.u32(in, places.start_cycle);
  out.end_cycle = walk.u32(in, places.end_cycle);
  return true;
}

// Fields may be read here in any order: a failure only returns false, and the general decoder's
// own order then decides which error is reported.
bool read_step(WireWalk& walk, const FieldPlaces& places, const StructView& in, ProfileStep& out) {
  out.local_index = walk.u32(in, places.local_index);
  out.phase = walk.u32(in, places.phase);
  out.epoch = walk.u32(in, places.epoch);
  const std::uint16_t kind = walk.u16(in, places.step_kind);
  if (kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) return false;
  out.kind = static_cast<ProfileStepKind>(kind);
  out.exchange_event_cycles = walk.u32(in, places.event_cycles);
  if (!read_text(walk, in, places.operation, out.operation) ||
      !read_text(walk, in, places.kernel, out.kernel)) {
    return false;
  }

  ListView metadata;
  if (!walk.list_field(in, places.metadata, metadata)) return false;
  // Elements are resized first and filled in place. On failure they are left partly filled, but
  // read_profiles_direct then returns nullopt and nothing is kept.
  out.metadata.resize(metadata.count);
  for (std::uint32_t i = 0; i < metadata.count; ++i) {
    const StructView entry = metadata.element(i);
    if (!read_text(walk, entry, places.name, out.metadata[i].name) ||
        !read_text(walk, entry, places.value, out.metadata[i].value)) {
      return false;
    }
  }

  ListView activities;
  if (!walk.list_field(in, places.activities, activities)) return false;
  out.exchange_activities.resize(activities.count);
  for (std::uint32_t i = 0; i < activities.count; ++i) {
    if (!read_activity(walk, places, activities.element(i), out.exchange_activities[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<DirectProfiles> read_profiles_direct(
    std::span<const kj::ArrayPtr<const capnp::word>> segments, std::uint64_t traversal_words) {
  const FieldPlaces& places = field_places();
  if (!places.usable || segments.empty()) return std::nullopt;
  // The walk starts without a limit so that reading the root is never refused by the plan budget.
  WireWalk walk(segments, std::numeric_limits<std::uint64_t>::max());
  StructView root;
  if (!walk.root(root)) return std::nullopt;
  // The root's charge is remembered here and subtracted at the end, so charged_words counts only
  // the plan list and what lies below it.
  const std::uint64_t before_plans = walk.charged();
  // From this point the walk may spend at most traversal_words more; going past that makes a later
  // access fail and the result become nullopt.
  walk.limit_further(traversal_words);

  ListView plans;
  if (!walk.list_field(root, places.profile_tiles, plans)) return std::nullopt;
  DirectProfiles out;
  out.plans.resize(plans.count);
  // Each plan's steps are read fully before the next plan is started, which follows the stored
  // order.
  for (std::uint32_t p = 0; p < plans.count; ++p) {
    const StructView in = plans.element(p);
    TileProfilePlan& plan = out.plans[p];
    plan.physical_tile = walk.u32(in, places.plan_tile);
    ListView steps;
    if (!walk.list_field(in, places.plan_steps, steps)) return std::nullopt;
    plan.steps.resize(steps.count);
    for (std::uint32_t s = 0; s < steps.count; ++s) {
      if (!read_step(walk, places, steps.element(s), plan.steps[s])) return std::nullopt;
    }
  }
  // For example, a root charge of 3 and a total of 103 after the plans give 100.
  out.charged_words = walk.charged() - before_plans;
  return out;
}

}  // namespace tav_package
