// Application::validate: every rule with its exact message, the order of the
// rules, and the boundaries that pass.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support.hpp"

namespace tav_package {
namespace {

using testing::small_application;
// Used to build offsets whose sum with a length overflows 64 bits.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Each case changes a fresh small_application, which validates on its own; `message` is the exact
// text validate must then report.
struct Case {
  const char* name;
  std::function<void(Application&)> change;
  const char* message;  // nullptr: passes
};

// Data bytes are all 1; `data` defaults to 0, so the segment has only a memory size.
Segment seg(std::uint32_t address, std::uint32_t size, std::size_t data = 0) {
  return Segment{address, size, std::vector<std::uint8_t>(data, 1), 0};
}

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "u8", {1}, std::move(slices)};
}

// small_application has exactly one host call, named "run", which every message below names.
HostCall& call(Application& a) { return a.host_exchange.calls[0]; }

// Built once and shared. The window the cases probe is 0x4c000 up to 0x4c000 + 0x9c000 = 0xe8000,
// end exclusive.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"baseline", [](Application&) {}, nullptr},
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"unaligned write",
       [](Application& a) {
         // Since 6 fails while 8 and 12 both pass, writes must sit on 4-byte boundaries.
         a.device_config_writes = {{6, 0}};
       },
       "unaligned or duplicate device configuration write"},
      {"duplicate write",
       [](Application& a) {
         a.device_config_writes = {{8, 0}, {8, 1}};
       },
       "unaligned or duplicate device configuration write"},
      {"unaligned then same aligned",
       [](Application& a) {
         // Only the first entry is bad, yet the whole list is refused.
         a.device_config_writes = {{6, 0}, {8, 0}, {12, 0}};
       },
       "unaligned or duplicate device configuration write"},
      {"distinct writes",
       [](Application& a) {
         a.device_config_writes = {{8, 0}, {12, 0}};
       },
       nullptr},
      {"writes before tiles",
       [](Application& a) {
         // Both a bad write and a duplicate tile are present; the write message wins, so writes
         // are checked before tiles.
         a.device_config_writes = {{2, 0}};
         a.tiles.push_back(a.tiles[0]);
       },
       "unaligned or duplicate device configuration write"},
      {"duplicate tile", [](Application& a) { a.tiles.push_back(a.tiles[0]); },
       "duplicate physical tile 7"},
      {"segment overflow", [](Application& a) { a.tiles[0].segments = {seg(0xfffffff0, 0x20)}; },
       "segment address overflow"},
      {"whole window", [](Application& a) { a.tiles[0].segments = {seg(0x4c000, 0x9c000, 8)}; },
       nullptr},
      {"below window", [](Application& a) { a.tiles[0].segments = {seg(0x4bfff, 1)}; },
       "invalid segment on tile 7: address=0x4bfff end=0x4c000 memory_size=1 data_size=0"},
      {"past window", [](Application& a) { a.tiles[0].segments = {seg(0x4c000, 0x9c001)}; },
       "invalid segment on tile 7: address=0x4c000 end=0xe8001 memory_size=638977 data_size=0"},
      {"empty segment", [](Application& a) { a.tiles[0].segments.push_back(seg(0x4c000, 0)); },
       nullptr},
      {"data longer than memory",
       [](Application& a) { a.tiles[0].segments = {seg(0x4c000, 0, 1)}; },
       "invalid segment on tile 7: address=0x4c000 end=0x4c000 memory_size=0 data_size=1"},
      {"touching segments",
       [](Application& a) {
         // End is exclusive: 0x4c000..0x4c100 and 0x4c100..0x4c200 touch without overlapping,
         // whatever the stored order.
         a.tiles[0].segments = {seg(0x4c100, 0x100), seg(0x4c000, 0x100)};
       },
       nullptr},
      {"overlapping segments, stored high first",
       [](Application& a) {
         // The overlap is one byte, 0x4c100, and the message names the lower segment first
         // although it is stored second.
         a.tiles[0].segments = {seg(0x4c100, 0x100), seg(0x4c000, 0x101)};
       },
       "overlapping segments on tile 7: 0x4c000..0x4c101 and 0x4c100..0x4c200"},
      {"plan for unknown tile",
       [](Application& a) {
         // Tile 8 is not in the application.
         a.profile_tiles = {{8, {}}};
       },
       "invalid tile profile plan"},
      {"two plans for one tile",
       [](Application& a) {
         a.profile_tiles = {{7, {}}, {7, {}}};
       },
       "invalid tile profile plan"},
      {"step index gap",
       [](Application& a) {
         // s0 keeps its default local index while s2 is set to 2, leaving index 1 missing.
         ProfileStep s0, s2;
         s2.local_index = 2;
         a.profile_tiles = {{7, {s0, s2}}};
       },
       "invalid tile profile plan"},
      {"empty symbol name",
       [](Application& a) {
         a.debug_symbols = {{"", 0}};
       },
       "invalid package debug map"},
      {"empty region name",
       [](Application& a) {
         a.debug_regions = {{7, 0, 4, ""}};
       },
       "invalid package debug map"},
      {"empty region",
       [](Application& a) {
         a.debug_regions = {{7, 0, 0, "r"}};
       },
       "invalid package debug map"},
      {"region overflow",
       [](Application& a) {
         // 0xfffffffc + 8 passes 2^32.
         a.debug_regions = {{7, 0xfffffffc, 8, "r"}};
       },
       "invalid package debug map"},
      {"region on unknown tile",
       [](Application& a) {
         a.debug_regions = {{3, 0, 4, "r"}};
       },
       "invalid package debug map"},
      {"region on no tile",
       [](Application& a) {
         // NO_TILE regions skip the tile-existence check.
         a.debug_regions = {{DebugRegion::NO_TILE, 0, 4, "r"}};
       },
       nullptr},
      {"empty binding name", [](Application& a) { a.inputs = {binding("", {})}; },
       "empty or duplicate binding "},
      {"input and weight share a name",
       [](Application& a) {
         // Inputs and weights share one namespace for names.
         a.inputs = {binding("x", {})};
         a.weights = {binding("x", {})};
       },
       "empty or duplicate binding x"},
      {"file range overflow",
       [](Application& a) {
         // A file range is offset plus size; U64_MAX + 1 overflows even though the first slice is
         // fine.
         a.outputs = {binding("o", {{7, 0x4c000, 8, 8}, {7, 0x4c000, U64_MAX, 1}})};
       },
       "binding o file range overflows"},
      {"slice too large",
       [](Application& a) {
         // 0x100000000 is 2^32, one past the largest accepted size.
         a.inputs = {binding("i", {{7, 0x4c000, 0, 0x100000000}})};
       },
       "binding i slice is too large"},
      {"binding address overflow",
       [](Application& a) {
         // 0xfffffff0 + 0x20 wraps past 2^32.
         a.inputs = {binding("i", {{7, 0xfffffff0, 0, 0x20}})};
       },
       "binding address overflow"},
      {"slice past window",
       [](Application& a) {
         // Ends at 0xe8010, past the window end 0xe8000; the next two cases fail by starting below
         // 0x4c000 and by naming absent tile 1.
         a.inputs = {binding("i", {{7, 0xe7ff0, 0, 0x20}})};
       },
       "binding i references invalid tile memory"},
      {"slice below window",
       [](Application& a) {
         a.inputs = {binding("i", {{7, 0x4bff0, 0, 0x10}})};
       },
       "binding i references invalid tile memory"},
      {"slice on unknown tile",
       [](Application& a) {
         a.weights = {binding("w", {{1, 0x4c000, 0, 0x10}})};
       },
       "binding w references invalid tile memory"},
      {"slice at window end",
       [](Application& a) {
         // Ends exactly at 0xe8000, the window end, so it passes.
         a.inputs = {binding("i", {{7, 0xe7ff0, 0, 0x10}})};
       },
       nullptr},
      {"duplicate page index",
       [](Application& a) {
         // Page index 0 is already taken by small_application's only page.
         a.host_exchange.pages.push_back({0, 8192});
       },
       "invalid host page table"},
      {"attach order names no page",
       [](Application& a) {
         // Page 1 does not exist.
         a.host_exchange.attach_order = {0, 1};
       },
       "invalid host page table"},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 3; },
       "invalid host startup protocol"},
      {"command word at page end", [](Application& a) { a.host_exchange.command_offset = 4092; },
       nullptr},
      {"command word past page end", [](Application& a) { a.host_exchange.command_offset = 4093; },
       "invalid host startup protocol"},
      {"command offset overflow",
       [](Application& a) { a.host_exchange.command_offset = U64_MAX - 2; },
       "invalid host startup protocol"},
      {"no calls, no command page",
       [](Application& a) {
         // With no calls, a missing command page passes: the startup protocol is checked only when
         // there are calls.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 3;
       },
       nullptr},
      {"no invocations", [](Application& a) { call(a).invocations = 0; },
       "host call run has no invocations"},
      {"inputs without batches", [](Application& a) { call(a).input_batch_ends.clear(); },
       "host call run input batches cover 0 of 1 slices"},
      {"output batch past slices", [](Application& a) { call(a).output_batch_ends = {2}; },
       "host call run has invalid output batch boundary 2"},
      {"slice on missing page", [](Application& a) { call(a).outputs[0].page = 4; },
       "host call run references missing page"},
      {"slice past page end", [](Application& a) { call(a).inputs[0].page_offset = 4089; },
       "host call run has an invalid slice range"},
      {"slice ends at page end", [](Application& a) { call(a).inputs[0].page_offset = 4088; },
       nullptr},
      {"slice page range overflow",
       [](Application& a) { call(a).inputs[0].page_offset = U64_MAX - 4; },
       "host call run has an invalid slice range"},
      {"slice file range overflow",
       [](Application& a) { call(a).outputs[0].file_offset = U64_MAX - 1; },
       "host call run has an invalid slice range"},
  };
  return all;
}

// The baseline is asserted valid before each change, so any failure comes from the change;
// display() adds "invalid package: " in front of the message.
TEST(Validate, EveryRuleWithItsMessage) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Application app = small_application();
    ASSERT_TRUE(app.validate().has_value());
    c.change(app);
    auto r = app.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PackageError::invalid(c.message)) << r.error().debug();
      EXPECT_EQ(r.error().display(), std::string("invalid package: ") + c.message);
    }
  }
}

// Four rules are broken at once; each step clears the earliest reported one and checks that the
// next rule in order reports.
TEST(Validate, RulesApplyInOrder) {
  Application app = small_application();
  call(app).invocations = 0;             // rule 9
  app.host_exchange.attach_order = {5};  // rule 7
  app.inputs = {binding("", {})};        // rule 6
  app.debug_symbols = {{"", 0}};         // rule 5
  EXPECT_EQ(app.validate().error().message(), "invalid package debug map");
  app.debug_symbols.clear();
  EXPECT_EQ(app.validate().error().message(), "empty or duplicate binding ");
  app.inputs.clear();
  EXPECT_EQ(app.validate().error().message(), "invalid host page table");
  app.host_exchange.attach_order.clear();
  EXPECT_EQ(app.validate().error().message(), "host call run has no invocations");
}

// Ends must rise strictly, be above zero and at most the slice count, and the last must equal it;
// no ends pass only with zero slices. {2, 2, 3} fails at the repeated 2; {1, 4} fails at 4 > 3.
TEST(Validate, HostBatchEnds) {
  struct BatchCase {
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    const char* message;
  };
  const BatchCase batch_cases[] = {
      {{3}, 3, nullptr},
      {{1, 3}, 3, nullptr},
      {{}, 0, nullptr},
      {{}, 3, "host call run input batches cover 0 of 3 slices"},
      {{2, 2, 3}, 3, "host call run has invalid input batch boundary 2"},
      {{1, 4}, 3, "host call run has invalid input batch boundary 4"},
      {{1, 2}, 3, "host call run input batches cover 2 of 3 slices"},
      {{0}, 0, "host call run has invalid input batch boundary 0"},
  };
  for (const BatchCase& c : batch_cases) {
    auto r = validate_host_batch_ends("run", "input", c.ends, c.slices);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PackageError::invalid(c.message));
    }
  }
}

// byte_len is the largest file offset plus size over the slices: in the second case 64 + 16 = 80
// beats 0 + 8 and 70 + 0. U64_MAX + 0 still fits, but U64_MAX + 1 overflows.
TEST(Validate, BindingByteLen) {
  EXPECT_EQ(binding("b", {}).byte_len().value(), 0u);
  EXPECT_EQ(binding("b", {{0, 0, 64, 16}, {0, 0, 0, 8}, {0, 0, 70, 0}}).byte_len().value(), 80u);
  EXPECT_EQ(binding("b", {{0, 0, U64_MAX, 0}}).byte_len().value(), U64_MAX);
  EXPECT_EQ(binding("b", {{0, 0, 0, 8}, {0, 0, U64_MAX, 1}}).byte_len().error(),
            PackageError::invalid("binding b file range overflows"));
}

}  // namespace
}  // namespace tav_package
