// Profile plans: the ordered steps a tile's program runs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tav_package/package_error.hpp"

namespace tav_package {

enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};
enum class ProfileExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1, PartnerBusy = 2 };

// The schema's names: "exchange", "compute", "synchronization", "idle";
// "unknown" for a value no package can hold.
std::string_view step_kind_name(ProfileStepKind kind);
// The schema's names: "send", "receive", "partnerBusy"; "unknown" otherwise.
std::string_view activity_kind_name(ProfileExchangeActivityKind kind);

struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileExchangeActivity {
  std::uint16_t fanout = 0;
  bool paired = false;
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  std::uint32_t exchange_event_cycles = 0;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;

  // Decodes one step of the package message. `StepReader` is the generated
  // reader of the schema's ProfileStep; the definition lives with the package
  // reader (src/), so only the library instantiates it.
  template <typename StepReader>
  [[nodiscard]] static std::expected<ProfileStep, PackageError> read(StepReader step);
};

struct TileProfilePlan {
  std::uint32_t physical_tile = 0;
  std::vector<ProfileStep> steps;
  friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

}  // namespace tav_package
