// Entry points, matched by name.
#include <string_view>

#include "field_table.hpp"
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::EntryPoint;

// name is the match key, so a paired entry point can only show a change of command or
// external_syncs.
constexpr Field<EntryPoint> ENTRY_POINT_FIELDS[] = {
    member<&EntryPoint::name>("name"),
    member<&EntryPoint::command>("command"),
    member<&EntryPoint::external_syncs>("external_syncs"),
};

}  // namespace

ordered_json diff_entry_points(const tav_package::Application& a,
                               const tav_package::Application& b) {
  // Repeated names pair in order of occurrence. Surplus occurrences on either side are reported as
  // added or removed.
  return keyed_list_diff(
      std::span(a.entry_points), std::span(b.entry_points), "name",
      [](const EntryPoint& e) { return std::string_view(e.name); }, record_fn(ENTRY_POINT_FIELDS),
      changes_fn(ENTRY_POINT_FIELDS));
}

}  // namespace tav_package_diff
