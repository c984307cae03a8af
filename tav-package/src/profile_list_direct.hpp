// The profile plans read straight from the message words. After the tile
// list they are the costliest part of a package to decode through the
// generated readers: every step holds several texts and two small lists.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tav_package/profile.hpp"

namespace tav_package {

// The plans, and the traversal words the general decoder would have charged
// for the plan list and everything below it.
struct DirectProfiles {
  std::vector<TileProfilePlan> plans;
  std::uint64_t charged_words = 0;
};

// Reads the profile plans of the message in `segments` the way the general
// decoder does, but it never reports: a pointer it does not take as plainly
// well-formed, a text that is not NUL-terminated UTF-8 or an enumerant the
// reader does not know gives nullopt, and the general decoder then reads the
// plans, with its own errors. So does a plan list costing more than
// `traversal_words`, the budget the general decoder has left for it at most
// (the root itself is charged by whoever reads the header).
[[nodiscard]] std::optional<DirectProfiles> read_profiles_direct(
    std::span<const kj::ArrayPtr<const capnp::word>> segments, std::uint64_t traversal_words);

}  // namespace tav_package
