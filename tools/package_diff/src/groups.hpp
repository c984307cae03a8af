// One function per group of the package difference; each returns an empty
// object when its part of the two packages is the same.
#pragma once

#include <nlohmann/json.hpp>

#include "tav_package/application.hpp"

namespace tav_package_diff {

using nlohmann::ordered_json;

ordered_json diff_tiles(const tav_package::Application& a, const tav_package::Application& b);
ordered_json diff_host_exchange(const tav_package::HostExchange& a,
                                const tav_package::HostExchange& b);
ordered_json diff_bindings(const tav_package::Application& a, const tav_package::Application& b);
ordered_json diff_config_writes(const tav_package::Application& a,
                                const tav_package::Application& b);
ordered_json diff_entry_points(const tav_package::Application& a,
                               const tav_package::Application& b);
ordered_json diff_profile_plans(const tav_package::Application& a,
                                const tav_package::Application& b);
ordered_json diff_debug_symbols(const tav_package::Application& a,
                                const tav_package::Application& b);
ordered_json diff_debug_regions(const tav_package::Application& a,
                                const tav_package::Application& b);

}  // namespace tav_package_diff
