// Bindings: inputs, outputs and weights, each matched by name; for bindings
// on both sides their type, shape and slices (paired by position).
#include <string_view>

#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::Binding;
using tav_package::RegionSlice;

ordered_json slice_record(const RegionSlice& s) {
  return {{"tile", s.tile},
          {"tile_address", s.tile_address},
          {"file_offset", s.file_offset},
          {"size", s.size}};
}

ordered_json slice_changes(const RegionSlice& a, const RegionSlice& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "tile", a.tile, b.tile);
  changed_value(out, "tile_address", a.tile_address, b.tile_address);
  changed_value(out, "file_offset", a.file_offset, b.file_offset);
  changed_value(out, "size", a.size, b.size);
  return out;
}

ordered_json binding_record(const Binding& b) {
  ordered_json slices = ordered_json::array();
  for (const RegionSlice& s : b.slices) slices.push_back(slice_record(s));
  return {{"name", b.name}, {"dtype", b.dtype}, {"shape", b.shape}, {"slices", std::move(slices)}};
}

ordered_json binding_changes(const Binding& a, const Binding& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "dtype", a.dtype, b.dtype);
  changed_value(out, "shape", a.shape, b.shape);
  add_nonempty(
      out, "slices",
      positional_list_diff(std::span(a.slices), std::span(b.slices), slice_record, slice_changes));
  return out;
}

ordered_json diff_list(const std::vector<Binding>& a, const std::vector<Binding>& b) {
  return keyed_list_diff(
      std::span(a), std::span(b), "name", [](const Binding& x) { return std::string_view(x.name); },
      binding_record, binding_changes);
}

}  // namespace

ordered_json diff_bindings(const tav_package::Application& a, const tav_package::Application& b) {
  ordered_json out = ordered_json::object();
  add_nonempty(out, "inputs", diff_list(a.inputs, b.inputs));
  add_nonempty(out, "outputs", diff_list(a.outputs, b.outputs));
  add_nonempty(out, "weights", diff_list(a.weights, b.weights));
  return out;
}

}  // namespace tav_package_diff
