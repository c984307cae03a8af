// diff_packages: every group of the difference, in a fixed order.
#include "tav_package_diff/package_diff.hpp"

#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {

// The fields the reader checks in a package's header (schema version,
// target, tile memory window) admit one value each, so two packages that
// were read agree on them; the compiler version is the header's only field
// that can differ.
ordered_json diff_packages(const tav_package::Application& a, const tav_package::Application& b) {
  ordered_json out = ordered_json::object();
  ordered_json header = ordered_json::object();
  changed_value(header, "compiler_version", a.compiler_version, b.compiler_version);
  add_nonempty(out, "header", std::move(header));
  add_nonempty(out, "tiles", diff_tiles(a, b));
  add_nonempty(out, "host_exchange", diff_host_exchange(a.host_exchange, b.host_exchange));
  add_nonempty(out, "bindings", diff_bindings(a, b));
  add_nonempty(out, "device_config_writes", diff_config_writes(a, b));
  add_nonempty(out, "entry_points", diff_entry_points(a, b));
  add_nonempty(out, "profile_plans", diff_profile_plans(a, b));
  add_nonempty(out, "debug_symbols", diff_debug_symbols(a, b));
  add_nonempty(out, "debug_regions", diff_debug_regions(a, b));
  return out;
}

}  // namespace tav_package_diff
