// Entry points, matched by name.
#include <string_view>

#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {

ordered_json diff_entry_points(const tav_package::Application& a,
                               const tav_package::Application& b) {
  using tav_package::EntryPoint;
  return keyed_list_diff(
      std::span(a.entry_points), std::span(b.entry_points), "name",
      [](const EntryPoint& e) { return std::string_view(e.name); },
      [](const EntryPoint& e) {
        return ordered_json{
            {"name", e.name}, {"command", e.command}, {"external_syncs", e.external_syncs}};
      },
      [](const EntryPoint& x, const EntryPoint& y) {
        ordered_json c = ordered_json::object();
        changed_value(c, "command", x.command, y.command);
        changed_value(c, "external_syncs", x.external_syncs, y.external_syncs);
        return c;
      });
}

}  // namespace tav_package_diff
