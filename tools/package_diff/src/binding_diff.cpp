// Bindings: inputs, outputs and weights, each matched by name; for bindings
// on both sides their type, shape and slices (paired by position).
#include <string_view>

#include "field_table.hpp"
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::Binding;
using tav_package::RegionSlice;

// Slices are paired by position, not by key. Inserting one early shows as changes at every later
// index that differs, plus one added slice at the end.
constexpr Field<RegionSlice> SLICE_FIELDS[] = {
    member<&RegionSlice::tile>("tile"),
    member<&RegionSlice::tile_address>("tile_address"),
    member<&RegionSlice::file_offset>("file_offset"),
    member<&RegionSlice::size>("size"),
};

// name is the match key and is always equal on paired bindings, so it never appears as a change.
// slices has no same function; its nested difference decides, and a binding on one side shows its
// slices whole.
constexpr Field<Binding> BINDING_FIELDS[] = {
    member<&Binding::name>("name"),
    member<&Binding::dtype>("dtype"),
    member<&Binding::shape>("shape"),
    {"slices", [](const Binding& b) { return records_of(SLICE_FIELDS, std::span(b.slices)); },
     nullptr,
     [](const Binding& a, const Binding& b) {
       // Gives {"added", "removed", "changed"} keyed by "index". changes_of leaves the member out
       // when this is empty.
       return positional_list_diff(std::span(a.slices), std::span(b.slices),
                                   record_fn(SLICE_FIELDS), changes_fn(SLICE_FIELDS));
     }},
};

// The three binding lists are matched independently. A binding that moves from inputs to outputs
// shows as removed from one list and added to the other.
ordered_json diff_list(const std::vector<Binding>& a, const std::vector<Binding>& b) {
  return keyed_list_diff(
      std::span(a), std::span(b), "name", [](const Binding& x) { return std::string_view(x.name); },
      record_fn(BINDING_FIELDS), changes_fn(BINDING_FIELDS));
}

}  // namespace

ordered_json diff_bindings(const tav_package::Application& a, const tav_package::Application& b) {
  ordered_json out = ordered_json::object();
  // A list with no difference is omitted, so an empty result means all three lists agree.
  add_nonempty(out, "inputs", diff_list(a.inputs, b.inputs));
  add_nonempty(out, "outputs", diff_list(a.outputs, b.outputs));
  add_nonempty(out, "weights", diff_list(a.weights, b.weights));
  return out;
}

}  // namespace tav_package_diff
