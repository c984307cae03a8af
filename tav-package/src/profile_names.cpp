// The schema's names of profile step and exchange activity kinds.
#include "tav_package/profile.hpp"

namespace tav_package {

std::string_view step_kind_name(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return "exchange";
    case ProfileStepKind::Compute:
      return "compute";
    case ProfileStepKind::Synchronization:
      return "synchronization";
    case ProfileStepKind::Idle:
      return "idle";
  }
  // Only a hand-made record gets here: the reader refuses other values.
  return "unknown";
}

std::string_view activity_kind_name(ProfileExchangeActivityKind kind) {
  switch (kind) {
    case ProfileExchangeActivityKind::Send:
      return "send";
    case ProfileExchangeActivityKind::Receive:
      return "receive";
    case ProfileExchangeActivityKind::PartnerBusy:
      return "partnerBusy";
  }
  return "unknown";
}

}  // namespace tav_package
