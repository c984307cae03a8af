// Device configuration writes, matched by register offset.
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {

ordered_json diff_config_writes(const tav_package::Application& a,
                                const tav_package::Application& b) {
  using tav_package::DeviceConfigWrite;
  return keyed_list_diff(
      std::span(a.device_config_writes), std::span(b.device_config_writes), "offset",
      [](const DeviceConfigWrite& w) { return w.offset; },
      [](const DeviceConfigWrite& w) {
        return ordered_json{{"offset", w.offset}, {"value", w.value}};
      },
      [](const DeviceConfigWrite& x, const DeviceConfigWrite& y) {
        ordered_json c = ordered_json::object();
        changed_value(c, "value", x.value, y.value);
        return c;
      });
}

}  // namespace tav_package_diff
