// Device configuration writes, matched by register offset.
#include "field_table.hpp"
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::DeviceConfigWrite;

// offset is the match key, so only value can appear as a change. diff_text prints both fields in
// hexadecimal.
constexpr Field<DeviceConfigWrite> CONFIG_WRITE_FIELDS[] = {
    member<&DeviceConfigWrite::offset>("offset"),
    member<&DeviceConfigWrite::value>("value"),
};

}  // namespace

ordered_json diff_config_writes(const tav_package::Application& a,
                                const tav_package::Application& b) {
  // Several writes to one offset are paired first with first, second with second. A surplus on
  // either side is reported as added or removed.
  return keyed_list_diff(
      std::span(a.device_config_writes), std::span(b.device_config_writes), "offset",
      [](const DeviceConfigWrite& w) { return w.offset; }, record_fn(CONFIG_WRITE_FIELDS),
      changes_fn(CONFIG_WRITE_FIELDS));
}

}  // namespace tav_package_diff
