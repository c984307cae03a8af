// Data movement between caller strings and a session arena, without a card:
// sizes, the input check, slice copies, poison, capture, batches and the
// shared-storage test.
#include "tav_driver/host_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tav_driver {
namespace {

using tav_package::HostCall;
using tav_package::HostSlice;

// Builds a call that has only a name and its slices. Every other field keeps its default, which is
// enough for the data functions tested here.
HostCall make_call(std::string name, std::vector<HostSlice> inputs = {},
                   std::vector<HostSlice> outputs = {}) {
  HostCall call;
  call.name = std::move(name);
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

// Used to push offsets and ends to the top of the range, to check that sums saturate instead of
// wrapping.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Gives first, first+1, ... Values wrap past 255 through the cast.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Two pages: page 4 at arena offset 0 (32 bytes), page 9 at offset 64
// (16 bytes), in an arena of 80 bytes.
struct Arena {
  // Page 9 ends exactly at the arena's last byte (64+16=80). Arena bytes 32..63 belong to no page,
  // so writes there would show up as stray.
  HostPageTable pages{{4, {0, 32}}, {9, {64, 16}}};
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(80, 0);
};

// Slices read as {page, page offset, host offset, length}. The size is the largest host offset
// plus length. Worked: the ends are 16, 10 and 3, so the size is 16. U64_MAX+2 saturates to
// U64_MAX instead of wrapping to 1.
TEST(HostDataSize, IsTheFurthestSliceEnd) {
  EXPECT_EQ(host_data_size({}), 0u);
  const std::vector<HostSlice> slices{{4, 0, 10, 6}, {4, 0, 0, 10}, {9, 0, 3, 0}};
  EXPECT_EQ(host_data_size(slices), 16u);
  const std::vector<HostSlice> overflowing{{4, 0, U64_MAX, 2}};
  EXPECT_EQ(host_data_size(overflowing), U64_MAX);
}

// The input must be exactly host_data_size long. 15 and 17 bytes get the same message, and a call
// with no input slices accepts only an empty string.
TEST(ValidateInput, AcceptsExactlyTheSliceLength) {
  const HostCall run = make_call("run", {{4, 0, 0, 10}, {4, 10, 10, 6}});
  const HostCall none = make_call("none");
  struct Case {
    const HostCall* call;
    std::size_t length;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {&run, 16, ""},
      {&run, 15, "invalid device data: run expects 16 bytes"},
      {&run, 17, "invalid device data: run expects 16 bytes"},
      {&none, 0, ""},
      {&none, 1, "invalid device data: none expects 0 bytes"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> input(c.length);
    const auto result = validate_input(*c.call, input);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.call->name << " " << c.length;
    } else {
      ASSERT_FALSE(result) << c.call->name << " " << c.length;
      EXPECT_EQ(result.error().display(), c.error);
    }
  }
}

// Worked: the input is 0x10..0x1B. Slice one puts bytes 0..3 at arena 67..70. Slice two puts bytes
// 6..9 (0x16..0x19) at arena 0..3. Slice three then overwrites arena 2..3 with bytes 10..11 (0x1A,
// 0x1B). Bytes 4..5 go nowhere.
TEST(CopyInput, PlacesEachSliceAndIgnoresUncoveredBytes) {
  Arena arena;
  // Input bytes 4..5 belong to no slice; the second and third slices cover
  // the same arena bytes 2..3 of page 4, where the later one must win.
  const HostCall call = make_call("c", {{9, 3, 0, 4}, {4, 0, 6, 4}, {4, 2, 10, 2}});
  const std::vector<std::uint8_t> input = counting(12, 0x10);
  ASSERT_TRUE(copy_input(arena.bytes, arena.pages, call, input));

  std::vector<std::uint8_t> expected(80, 0);
  expected[64 + 3] = 0x10, expected[64 + 4] = 0x11, expected[64 + 5] = 0x12,
                expected[64 + 6] = 0x13;
  expected[0] = 0x16, expected[1] = 0x17, expected[2] = 0x1A, expected[3] = 0x1B;
  EXPECT_EQ(arena.bytes, expected);
}

// The length is checked before any slice is copied, so a wrong length leaves the arena untouched.
TEST(CopyInput, WrongLengthWritesNothing) {
  Arena arena;
  const HostCall call = make_call("c", {{4, 0, 0, 8}});
  const auto result = copy_input(arena.bytes, arena.pages, call, counting(7));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid device data: c expects 8 bytes");
  EXPECT_EQ(arena.bytes, std::vector<std::uint8_t>(80, 0));
}

// Page 5 is not in the table. The first slice is already copied (1, 2), but the third is never
// reached: pages are looked up one slice at a time, not checked in advance.
TEST(CopyInput, MissingPageStopsAfterTheEarlierSlices) {
  Arena arena;
  const HostCall call = make_call("c", {{4, 0, 0, 2}, {5, 0, 2, 2}, {9, 0, 4, 2}});
  const auto result = copy_input(arena.bytes, arena.pages, call, counting(6));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid device data: missing input page");
  EXPECT_EQ(arena.bytes[0], 1);
  EXPECT_EQ(arena.bytes[1], 2);
  EXPECT_EQ(arena.bytes[64], 0);  // the slice after the missing page
}

// The output slices cover arena 30..31 of page 4 and 64..66 of page 9. Every other byte must stay
// 0.
TEST(PoisonOutput, FillsOutputAreasOnly) {
  Arena arena;
  const HostCall call = make_call("c", {}, {{4, 30, 0, 2}, {9, 0, 2, 3}});
  ASSERT_TRUE(poison_output(arena.bytes, arena.pages, call));
  for (std::size_t i = 0; i < arena.bytes.size(); ++i) {
    const bool output = i == 30 || i == 31 || (i >= 64 && i < 67);
    EXPECT_EQ(arena.bytes[i], output ? OUTPUT_POISON : 0) << "arena byte " << i;
  }
}

// Poisoning also runs slice by slice, so the area before the missing page 7 stays filled.
TEST(PoisonOutput, MissingPageLeavesEarlierAreasPoisoned) {
  Arena arena;
  const HostCall call = make_call("c", {}, {{4, 0, 0, 2}, {7, 0, 2, 3}});
  const auto result = poison_output(arena.bytes, arena.pages, call);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid device data: missing output page");
  EXPECT_EQ(arena.bytes[0], OUTPUT_POISON);
  EXPECT_EQ(arena.bytes[1], OUTPUT_POISON);
  EXPECT_EQ(arena.bytes[2], 0);
}

// Slice one copies arena 8..9 to buffer 0..1. Slice two copies arena 65..67 to buffer 5..7. The
// count goes from 3 to 5, one per slice captured, not a byte total.
TEST(CaptureOutput, CopiesSlicesAndCountsOnFromWhereItStood) {
  Arena arena;
  for (std::size_t i = 0; i < arena.bytes.size(); ++i)
    arena.bytes[i] = static_cast<std::uint8_t>(i);
  const std::vector<HostSlice> outputs{{4, 8, 0, 2}, {9, 1, 5, 3}};
  // Output position 2..4 is covered by no slice and must stay zero.
  OutputAccumulator output{std::vector<std::uint8_t>(8, 0), 3};
  ASSERT_TRUE(capture_output(arena.bytes, arena.pages, outputs, output));
  EXPECT_EQ(output.count, 5u);
  EXPECT_EQ(output.buffer, (std::vector<std::uint8_t>{8, 9, 0, 0, 0, 65, 66, 67}));
}

// The first slice's byte and the count of 1 stay after the second slice fails on page 3.
TEST(CaptureOutput, MissingPageKeepsWhatWasCaptured) {
  Arena arena;
  arena.bytes[0] = 0x42;
  const std::vector<HostSlice> outputs{{4, 0, 0, 1}, {3, 0, 1, 1}};
  OutputAccumulator output{std::vector<std::uint8_t>(2, 0), 0};
  const auto result = capture_output(arena.bytes, arena.pages, outputs, output);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid device data: missing output page");
  EXPECT_EQ(output.count, 1u);
  EXPECT_EQ(output.buffer[0], 0x42);
}

// The functions are public: a table or slice that breaks the package rules
// must be refused, never followed outside the arena or the strings.
TEST(DataMovement, RefusesSlicesOutsideTheirMemory) {
  Arena arena;
  const std::vector<std::uint8_t> input = counting(64);
  struct Case {
    const char* what;
    HostSlice slice;
    HostPageTable pages;
  };
  // Case one: page 9 holds 16 bytes, but offset 10 plus 7 is 17. Case two: U64_MAX plus 2 would
  // wrap. Case three: the page table puts a page at 78 with 16 bytes, ending at 94 in an 80-byte
  // arena.
  const std::vector<Case> cases{
      {"past the page end", {9, 10, 0, 7}, arena.pages},
      {"offset overflow", {9, U64_MAX, 0, 2}, arena.pages},
      {"page past the arena", {1, 0, 0, 4}, {{1, {78, 16}}}},
  };
  for (const Case& c : cases) {
    const HostCall call = make_call("c", {c.slice}, {c.slice});
    EXPECT_FALSE(copy_input_slice(arena.bytes, c.pages, c.slice, input)) << c.what;
    EXPECT_FALSE(poison_output(arena.bytes, c.pages, call)) << c.what;
    OutputAccumulator output{std::vector<std::uint8_t>(64, 0), 0};
    EXPECT_FALSE(capture_output(arena.bytes, c.pages, call.outputs, output)) << c.what;
  }
  // No refusal wrote anything, not even poison.
  EXPECT_EQ(arena.bytes, std::vector<std::uint8_t>(80, 0));

  // A host-side range outside the caller's string or the output buffer.
  const HostSlice beyond{4, 0, 60, 8};
  // Host bytes 60..67 run past the 64-byte input.
  EXPECT_FALSE(copy_input_slice(arena.bytes, arena.pages, beyond, input));
  // The same slice ends at host byte 68, beyond this 4-byte buffer. The first slice already fails,
  // so the count stays 0.
  OutputAccumulator short_output{std::vector<std::uint8_t>(4, 0), 0};
  const std::vector<HostSlice> outputs{beyond};
  const auto captured = capture_output(arena.bytes, arena.pages, outputs, short_output);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().display(), "invalid device data: host slice out of bounds");
  EXPECT_EQ(short_output.count, 0u);
}

// Each range starts where the last one ended, beginning at 0. Ends 2, 5, 6 give [0,2), [2,5) and
// [5,6).
TEST(HostBatchRanges, CutsAtEachEnd) {
  EXPECT_TRUE(host_batch_ranges({}).empty());
  const std::vector<std::uint32_t> ends{2, 5, 6};
  EXPECT_EQ(host_batch_ranges(ends), (std::vector<HostIndexRange>{{0, 2}, {2, 5}, {5, 6}}));
}

// Storage is shared when two slices, inputs or outputs alike, cover common bytes of the same page;
// host offsets play no part. Touching ranges such as [0,8) and [8,16) do not count. An empty slice
// counts only strictly inside another range. Ends saturate at U64_MAX: [U64_MAX-1, U64_MAX) still
// meets [U64_MAX-2, U64_MAX) but not [10,14).
TEST(HostCallReusesStorage, DetectsSharedPageBytes) {
  struct Case {
    const char* what;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool reuses;
  };
  const std::vector<Case> cases{
      {"touching input and output", {{1, 0, 0, 8}}, {{1, 8, 0, 8}}, false},
      {"input overlaps output", {{1, 0, 0, 8}}, {{1, 4, 0, 8}}, true},
      {"same offsets, other pages", {{1, 0, 0, 8}}, {{2, 4, 0, 8}}, false},
      {"two equal inputs", {{1, 0, 0, 8}, {1, 0, 8, 8}}, {}, true},
      {"two overlapping outputs", {}, {{3, 0, 0, 8}, {3, 7, 8, 2}}, true},
      {"empty slice inside an earlier one", {{1, 0, 0, 8}}, {{1, 3, 0, 0}}, true},
      {"empty slice at an earlier start", {{1, 0, 0, 8}}, {{1, 0, 0, 0}}, false},
      {"empty slice at an earlier end", {{1, 0, 0, 8}}, {{1, 8, 0, 0}}, false},
      {"end saturates", {{1, 10, 0, 4}}, {{1, U64_MAX - 1, 0, 8}}, false},
      {"saturated end still overlaps", {{1, U64_MAX - 1, 0, 8}}, {{1, U64_MAX - 2, 0, 4}}, true},
      {"no slices", {}, {}, false},
  };
  for (const Case& c : cases) {
    const HostCall call = make_call("c", c.inputs, c.outputs);
    EXPECT_EQ(host_call_reuses_storage(call), c.reuses) << c.what;
  }
}

}  // namespace
}  // namespace tav_driver
