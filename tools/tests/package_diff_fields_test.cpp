// Every field of every record type, changed alone, shows up in the
// difference under its own name; and a record present on one side shows
// each of its fields. A field compared for one and not the other would be
// half-compared: a change to it would vanish from the difference.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tav_fixtures/canonical.hpp"
#include "tav_package_diff/package_diff.hpp"

namespace {

using nlohmann::ordered_json;
using tav_package::Application;

// Rebuilds the canonical fixture with ten tiles, so that indices used in the tables below, such as
// tiles[6] and profile_tiles[3], exist. Each test calls it once and then copies the result for
// every case.
Application base() {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 10;
  return tav_fixtures::canonical_application(options);
}

// One single-field edit. field is the key that must appear in the difference entry. at is a JSON
// pointer to that entry, and it ends in changed/0 because the edit touches exactly one record, so
// that record is the first and only entry in its changed array.
struct Change {
  const char* field;
  std::function<void(Application&)> change;
  const char* at;  // where the changed record's entry stands
};

// For each case: copy the base, apply the edit, confirm the copy differs, diff base against copy,
// then check that the entry at the pointer exists and names the field.
TEST(PackageDiffFields, EachFieldChangedAloneIsReportedByName) {
  // Several names repeat under different record types ("size", "address", "file_offset",
  // "command"), and the pointer tells them apart. The "digest" edit flips one bit and keeps the
  // length, unlike the "data_size" edit, which drops a byte.
  const Change changes[] = {
      {"entry_point", [](Application& a) { a.tiles[6].entry_point += 4; }, "/tiles/changed/0"},
      {"command_address", [](Application& a) { a.tiles[6].command_address += 4; },
       "/tiles/changed/0"},
      {"diagnostic_address", [](Application& a) { a.tiles[6].diagnostic_address += 4; },
       "/tiles/changed/0"},
      {"address", [](Application& a) { a.tiles[2].segments[1].address += 0x100; },
       "/tiles/changed/0/segments/changed/0"},
      {"memory_size", [](Application& a) { a.tiles[1].segments[1].memory_size += 64; },
       "/tiles/changed/0/segments/changed/0"},
      {"data_size", [](Application& a) { a.tiles[1].segments[1].data.edit().pop_back(); },
       "/tiles/changed/0/segments/changed/0"},
      {"digest", [](Application& a) { a.tiles[4].segments[0].data.edit()[3] ^= 1; },
       "/tiles/changed/0/segments/changed/0"},
      {"flags", [](Application& a) { a.tiles[4].segments[0].flags ^= 1; },
       "/tiles/changed/0/segments/changed/0"},
      {"startup_mark", [](Application& a) { a.host_exchange.startup_mark += 1; }, "/host_exchange"},
      {"command_page", [](Application& a) { a.host_exchange.command_page += 1; }, "/host_exchange"},
      {"command_offset", [](Application& a) { a.host_exchange.command_offset += 8; },
       "/host_exchange"},
      {"attach_order", [](Application& a) { a.host_exchange.attach_order.pop_back(); },
       "/host_exchange"},
      {"size", [](Application& a) { a.host_exchange.pages[1].size *= 2; },
       "/host_exchange/pages/changed/0"},
      {"command", [](Application& a) { a.host_exchange.calls[1].command += 1; },
       "/host_exchange/calls/changed/0"},
      {"phases", [](Application& a) { a.host_exchange.calls[1].phases += 2; },
       "/host_exchange/calls/changed/0"},
      {"invocations", [](Application& a) { a.host_exchange.calls[1].invocations += 1; },
       "/host_exchange/calls/changed/0"},
      {"inputs", [](Application& a) { a.host_exchange.calls[1].inputs.pop_back(); },
       "/host_exchange/calls/changed/0"},
      {"outputs", [](Application& a) { a.host_exchange.calls[1].outputs.pop_back(); },
       "/host_exchange/calls/changed/0"},
      {"input_batch_ends",
       [](Application& a) { a.host_exchange.calls[2].input_batch_ends.clear(); },
       "/host_exchange/calls/changed/0"},
      {"output_batch_ends",
       [](Application& a) { a.host_exchange.calls[2].output_batch_ends.clear(); },
       "/host_exchange/calls/changed/0"},
      {"page", [](Application& a) { a.host_exchange.calls[1].inputs[0].page = 2; },
       "/host_exchange/calls/changed/0/inputs/changed/0"},
      {"page_offset", [](Application& a) { a.host_exchange.calls[1].outputs[0].page_offset += 8; },
       "/host_exchange/calls/changed/0/outputs/changed/0"},
      {"file_offset", [](Application& a) { a.host_exchange.calls[1].inputs[1].file_offset += 8; },
       "/host_exchange/calls/changed/0/inputs/changed/0"},
      {"size", [](Application& a) { a.host_exchange.calls[1].inputs[1].size += 8; },
       "/host_exchange/calls/changed/0/inputs/changed/0"},
      {"dtype", [](Application& a) { a.inputs[0].dtype = "changed"; },
       "/bindings/inputs/changed/0"},
      {"shape", [](Application& a) { a.outputs[0].shape.push_back(2); },
       "/bindings/outputs/changed/0"},
      {"slices", [](Application& a) { a.weights[0].slices.pop_back(); },
       "/bindings/weights/changed/0"},
      {"tile", [](Application& a) { a.inputs[0].slices[0].tile += 1; },
       "/bindings/inputs/changed/0/slices/changed/0"},
      {"tile_address", [](Application& a) { a.inputs[0].slices[0].tile_address += 4; },
       "/bindings/inputs/changed/0/slices/changed/0"},
      {"file_offset", [](Application& a) { a.inputs[0].slices[0].file_offset += 4; },
       "/bindings/inputs/changed/0/slices/changed/0"},
      {"size", [](Application& a) { a.inputs[0].slices[0].size += 4; },
       "/bindings/inputs/changed/0/slices/changed/0"},
      {"value", [](Application& a) { a.device_config_writes[1].value ^= 1; },
       "/device_config_writes/changed/0"},
      {"command", [](Application& a) { a.entry_points[1].command += 1; },
       "/entry_points/changed/0"},
      {"external_syncs", [](Application& a) { a.entry_points[1].external_syncs += 1; },
       "/entry_points/changed/0"},
      {"address", [](Application& a) { a.debug_symbols[1].address += 4; },
       "/debug_symbols/changed/0"},
      {"physical_tile", [](Application& a) { a.debug_regions[0].physical_tile += 1; },
       "/debug_regions/changed/0"},
      {"address", [](Application& a) { a.debug_regions[0].address += 4; },
       "/debug_regions/changed/0"},
      {"size", [](Application& a) { a.debug_regions[0].size += 4; }, "/debug_regions/changed/0"},
      {"steps", [](Application& a) { a.profile_tiles[3].steps.pop_back(); },
       "/profile_plans/changed/0"},
      {"local_index", [](Application& a) { a.profile_tiles[3].steps[0].local_index += 1; },
       "/profile_plans/changed/0/steps/changed/0"},
      {"phase", [](Application& a) { a.profile_tiles[3].steps[0].phase += 1; },
       "/profile_plans/changed/0/steps/changed/0"},
      {"epoch", [](Application& a) { a.profile_tiles[3].steps[0].epoch += 1; },
       "/profile_plans/changed/0/steps/changed/0"},
      {"operation", [](Application& a) { a.profile_tiles[3].steps[0].operation += "'"; },
       "/profile_plans/changed/0/steps/changed/0"},
      {"kind",
       [](Application& a) {
         // Take a reference so the toggle below writes into the step itself rather than into a
         // copy.
         auto& kind = a.profile_tiles[3].steps[0].kind;
         // Whatever kind the fixture holds, this picks a different one: a default-constructed kind
         // becomes kind 1, and any other kind becomes the default.
         kind = kind == tav_package::ProfileStepKind{} ? tav_package::ProfileStepKind{1}
                                                       : tav_package::ProfileStepKind{};
       },
       "/profile_plans/changed/0/steps/changed/0"},
      {"kernel", [](Application& a) { a.profile_tiles[3].steps[0].kernel += "'"; },
       "/profile_plans/changed/0/steps/changed/0"},
      {"metadata", [](Application& a) { a.profile_tiles[3].steps[0].metadata.pop_back(); },
       "/profile_plans/changed/0/steps/changed/0"},
      {"exchange_activities",
       [](Application& a) {
         // The first step may have no exchange activities, so search for the first step that has
         // some; the changed step is still reported as steps/changed/0 because it is the only step
         // that changes.
         for (auto& step : a.profile_tiles[3].steps) {
           if (!step.exchange_activities.empty()) {
             step.exchange_activities.pop_back();
             // Stop after one removal so only one step differs. If no step has activities, nothing
             // changes and the ASSERT_NE below reports it.
             return;
           }
         }
       },
       "/profile_plans/changed/0/steps/changed/0"},
      {"exchange_event_cycles",
       [](Application& a) { a.profile_tiles[3].steps[0].exchange_event_cycles += 1; },
       "/profile_plans/changed/0/steps/changed/0"},
  };
  // Built once; every case edits its own copy, so edits never accumulate from one case to the
  // next.
  const Application a = base();
  for (const Change& c : changes) {
    // The field name alone is ambiguous because names repeat in the table, so the trace also
    // carries the pointer.
    SCOPED_TRACE(testing::Message() << c.field << " at " << c.at);
    Application b = a;
    c.change(b);
    // Relies on Application's equality. An edit that happens to leave the value unchanged would
    // otherwise surface as a confusing missing-entry failure.
    ASSERT_NE(a, b) << "the change changed nothing";
    // a is the old side and b the edited side, so field values appear under the same a/b
    // convention the tool uses.
    const ordered_json diff = tav_package_diff::diff_packages(a, b);
    const ordered_json::json_pointer at(c.at);
    // ASSERT rather than EXPECT, because diff.at(at) below throws when the pointer does not
    // resolve.
    ASSERT_TRUE(diff.contains(at)) << diff.dump();
    // Only the key's presence is checked here; the a/b values are checked per case in the tool
    // tests.
    EXPECT_TRUE(diff.at(at).contains(c.field)) << diff.at(at).dump();
  }
}

// Checks that a record present only in the base package is listed under removed with every field
// it carries, including the keys that identify it (name, index, offset, physical_tile).
TEST(PackageDiffFields, ARecordOnOneSideShowsEachOfItsFields) {
  // at points to the first removed entry, remove deletes one or more records from the copy, and
  // fields lists the keys that entry must hold.
  struct Removed {
    const char* at;
    std::function<void(Application&)> remove;
    std::vector<const char*> fields;
  };
  // Nested removals sit under their parent's changed/0 entry. For example, dropping a segment of
  // tile 5 makes tile 5 a changed tile whose segments array has a removed entry. Clearing all
  // inputs may remove several bindings, and only the first removed entry is checked.
  const Removed cases[] = {
      {"/tiles/changed/0/segments/removed/0",
       [](Application& a) { a.tiles[5].segments.pop_back(); },
       {"address", "memory_size", "data_size", "digest", "flags"}},
      {"/host_exchange/pages/removed/0",
       [](Application& a) { a.host_exchange.pages.pop_back(); },
       {"index", "size"}},
      {"/host_exchange/calls/removed/0",
       [](Application& a) { a.host_exchange.calls.pop_back(); },
       {"name", "command", "phases", "invocations", "inputs", "outputs", "input_batch_ends",
        "output_batch_ends"}},
      {"/host_exchange/calls/changed/0/inputs/removed/0",
       [](Application& a) { a.host_exchange.calls[1].inputs.pop_back(); },
       {"page", "page_offset", "file_offset", "size"}},
      {"/bindings/inputs/removed/0",
       [](Application& a) { a.inputs.clear(); },
       {"name", "dtype", "shape", "slices"}},
      {"/bindings/weights/changed/0/slices/removed/0",
       [](Application& a) { a.weights[0].slices.pop_back(); },
       {"tile", "tile_address", "file_offset", "size"}},
      {"/device_config_writes/removed/0",
       [](Application& a) { a.device_config_writes.pop_back(); },
       {"offset", "value"}},
      {"/entry_points/removed/0",
       [](Application& a) { a.entry_points.pop_back(); },
       {"name", "command", "external_syncs"}},
      {"/debug_symbols/removed/0",
       [](Application& a) { a.debug_symbols.pop_back(); },
       {"name", "address"}},
      {"/debug_regions/removed/0",
       [](Application& a) { a.debug_regions.pop_back(); },
       {"name", "physical_tile", "address", "size"}},
      {"/profile_plans/removed/0",
       [](Application& a) { a.profile_tiles.pop_back(); },
       {"physical_tile", "steps"}},
      {"/profile_plans/changed/0/steps/removed/0",
       [](Application& a) { a.profile_tiles[3].steps.pop_back(); },
       {"local_index", "phase", "epoch", "operation", "kind", "kernel"}},
  };
  const Application a = base();
  for (const Removed& c : cases) {
    SCOPED_TRACE(c.at);
    Application b = a;
    // The record is taken out of b, so it exists only on the a side and must appear under
    // "removed" rather than "added".
    c.remove(b);
    const ordered_json diff = tav_package_diff::diff_packages(a, b);
    const ordered_json::json_pointer at(c.at);
    // Guards diff.at below, which would throw on a missing pointer.
    ASSERT_TRUE(diff.contains(at)) << diff.dump();
    // Streaming the field name identifies which key is missing when one record lacks several
    // fields.
    for (const char* field : c.fields) EXPECT_TRUE(diff.at(at).contains(field)) << field;
  }
}

}  // namespace
