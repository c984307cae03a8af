// The debug map: symbols and regions, each matched by name.
#include <string_view>

#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {

using tav_package::DebugRegion;
using tav_package::DebugSymbol;

ordered_json diff_debug_symbols(const tav_package::Application& a,
                                const tav_package::Application& b) {
  return keyed_list_diff(
      std::span(a.debug_symbols), std::span(b.debug_symbols), "name",
      [](const DebugSymbol& s) { return std::string_view(s.name); },
      [](const DebugSymbol& s) {
        return ordered_json{{"name", s.name}, {"address", s.address}};
      },
      [](const DebugSymbol& x, const DebugSymbol& y) {
        ordered_json c = ordered_json::object();
        changed_value(c, "address", x.address, y.address);
        return c;
      });
}

ordered_json diff_debug_regions(const tav_package::Application& a,
                                const tav_package::Application& b) {
  return keyed_list_diff(
      std::span(a.debug_regions), std::span(b.debug_regions), "name",
      [](const DebugRegion& r) { return std::string_view(r.name); },
      [](const DebugRegion& r) {
        return ordered_json{{"name", r.name},
                            {"physical_tile", r.physical_tile},
                            {"address", r.address},
                            {"size", r.size}};
      },
      [](const DebugRegion& x, const DebugRegion& y) {
        ordered_json c = ordered_json::object();
        changed_value(c, "physical_tile", x.physical_tile, y.physical_tile);
        changed_value(c, "address", x.address, y.address);
        changed_value(c, "size", x.size, y.size);
        return c;
      });
}

}  // namespace tav_package_diff
