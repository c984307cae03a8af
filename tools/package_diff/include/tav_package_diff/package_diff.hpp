// What changed between two application packages: a structured difference
// that tools print as text or hand on as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tav_package/application.hpp"

namespace tav_package_diff {

// The difference between `a` and `b`, one member per group that differs, in
// this order: "header", "tiles", "host_exchange", "bindings",
// "device_config_writes", "entry_points", "profile_plans", "debug_symbols",
// "debug_regions". An empty object means the two records are equal.
//
// Inside a group a changed value is {"a": old, "b": new}. A list whose
// records are matched by a key (tiles by physical tile, pages by index,
// calls and bindings by name, ...) becomes an object with "added" and
// "removed" (the records present on one side only), "changed" (for each
// record present on both sides, its key first, then what changed) and
// "order_changed" (true when the records both sides hold are stored in a
// different order); members that would be empty are left out. Records whose
// key repeats in a list are matched in the order they occur.
nlohmann::ordered_json diff_packages(const tav_package::Application& a,
                                     const tav_package::Application& b);

// The difference as indented text, one group after another; empty when the
// difference is empty.
std::string diff_text(const nlohmann::ordered_json& diff);

}  // namespace tav_package_diff
