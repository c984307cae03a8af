// Decodes the profile plans of the package message.
#include "reader.hpp"

namespace tav_package {
namespace {

// The kind is judged by its 16-bit wire value and cast directly, so ProfileStepKind values 0
// through Idle must match the schema's numbering. Any larger value, such as one written by a newer
// schema, becomes a SchemaEnumError carrying the raw value.
[[nodiscard]] std::expected<ProfileStepKind, PackageError> step_kind(schema::StepKind kind) {
  const auto value = static_cast<std::uint16_t>(kind);
  if (value > static_cast<std::uint16_t>(ProfileStepKind::Idle)) {
    return std::unexpected(PackageError(SchemaEnumError{value}));
  }
  return static_cast<ProfileStepKind>(value);
}

// Works the same way as step_kind: values above PartnerBusy become a SchemaEnumError with the raw
// value, and lower values are cast directly.
[[nodiscard]] std::expected<ProfileExchangeActivityKind, PackageError> activity_kind(
    schema::ExchangeActivityKind kind) {
  const auto value = static_cast<std::uint16_t>(kind);
  if (value > static_cast<std::uint16_t>(ProfileExchangeActivityKind::PartnerBusy)) {
    return std::unexpected(PackageError(SchemaEnumError{value}));
  }
  return static_cast<ProfileExchangeActivityKind>(value);
}

}  // namespace

// Fields are taken in a fixed order so that the first bad field decides the error.
template <>
std::expected<ProfileStep, PackageError> ProfileStep::read(schema::ProfileStep::Reader step) {
  ProfileStep out;
  out.local_index = step.getLocalIndex();
  out.phase = step.getPhase();
  out.epoch = step.getEpoch();
  // Operation is read before kind, so a step with both bad text and an unknown kind reports the
  // UTF-8 error.
  auto operation = read_text(step.getOperation());
  if (!operation) return std::unexpected(operation.error());
  out.operation = std::move(*operation);
  auto kind = step_kind(step.getKind());
  if (!kind) return std::unexpected(kind.error());
  out.kind = *kind;
  auto kernel = read_text(step.getKernel());
  if (!kernel) return std::unexpected(kernel.error());
  out.kernel = std::move(*kernel);

  capnp::List<schema::MetadataEntry>::Reader metadata = step.getMetadata();
  // Capacity is reserved from the list's own size. Entries are appended only after both texts
  // pass, so a failure leaves no half-built entry.
  out.metadata.reserve(metadata.size());
  for (schema::MetadataEntry::Reader entry : metadata) {
    auto name = read_text(entry.getName());
    if (!name) return std::unexpected(name.error());
    auto value = read_text(entry.getValue());
    if (!value) return std::unexpected(value.error());
    out.metadata.push_back(ProfileMetadata{std::move(*name), std::move(*value)});
  }

  capnp::List<schema::ExchangeActivity>::Reader activities = step.getExchangeActivities();
  out.exchange_activities.reserve(activities.size());
  for (schema::ExchangeActivity::Reader a : activities) {
    ProfileExchangeActivity activity;
    // Fanout and paired are read before the kind check. On an unknown kind the whole step is
    // discarded along with them.
    activity.fanout = a.getFanout();
    activity.paired = a.getPaired();
    auto kind_value = activity_kind(a.getKind());
    if (!kind_value) return std::unexpected(kind_value.error());
    activity.kind = *kind_value;
    activity.start_cycle = a.getStartCycle();
    activity.end_cycle = a.getEndCycle();
    out.exchange_activities.push_back(activity);
  }
  // Read last because it is a plain number that cannot fail, so it never changes which error is
  // reported.
  out.exchange_event_cycles = step.getExchangeEventCycles();
  return out;
}

// The first failing step ends the read of every plan; plans already built are dropped with the
// error.
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader input) {
  std::vector<TileProfilePlan> plans;
  plans.reserve(input.size());
  for (schema::TileProfilePlan::Reader p : input) {
    TileProfilePlan plan;
    plan.physical_tile = p.getPhysicalTile();
    capnp::List<schema::ProfileStep>::Reader steps = p.getSteps();
    plan.steps.reserve(steps.size());
    for (schema::ProfileStep::Reader s : steps) {
      // This uses the ProfileStep::read specialization, so both the ordering rule and the enum
      // checks apply to each step.
      auto step = ProfileStep::read(s);
      if (!step) return std::unexpected(step.error());
      plan.steps.push_back(std::move(*step));
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace tav_package
