// The debug map: symbols and regions, each matched by name.
#include <string_view>

#include "field_table.hpp"
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::DebugRegion;
using tav_package::DebugSymbol;

// name is the match key, so a paired symbol can only report a change of address.
constexpr Field<DebugSymbol> SYMBOL_FIELDS[] = {
    member<&DebugSymbol::name>("name"),
    member<&DebugSymbol::address>("address"),
};

// Renaming a region shows it as one removed and one added record, not as a change of its other
// fields.
constexpr Field<DebugRegion> REGION_FIELDS[] = {
    member<&DebugRegion::name>("name"),
    member<&DebugRegion::physical_tile>("physical_tile"),
    member<&DebugRegion::address>("address"),
    member<&DebugRegion::size>("size"),
};

}  // namespace

ordered_json diff_debug_symbols(const tav_package::Application& a,
                                const tav_package::Application& b) {
  // Symbols and regions form separate top-level groups, each with its own added, removed, changed
  // and order_changed members.
  return keyed_list_diff(
      std::span(a.debug_symbols), std::span(b.debug_symbols), "name",
      [](const DebugSymbol& s) { return std::string_view(s.name); }, record_fn(SYMBOL_FIELDS),
      changes_fn(SYMBOL_FIELDS));
}

ordered_json diff_debug_regions(const tav_package::Application& a,
                                const tav_package::Application& b) {
  return keyed_list_diff(
      std::span(a.debug_regions), std::span(b.debug_regions), "name",
      [](const DebugRegion& r) { return std::string_view(r.name); }, record_fn(REGION_FIELDS),
      changes_fn(REGION_FIELDS));
}

}  // namespace tav_package_diff
