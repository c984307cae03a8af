// The profile plans read straight from the words: the same records as the
// general decoder, and wherever a message fails, the same error, even though
// the plans are read before lists the general decoder reads first.
#include <gtest/gtest.h>

#include <string>

#include "framing.hpp"
#include "profile_list_direct.hpp"
#include "reader.hpp"
#include "support.hpp"
#include "wire_cases.hpp"

namespace tav_package {
namespace {

using testing::encode;
using testing::Layout;
using testing::LAYOUTS;
using Result = std::expected<Application, PackageError>;

std::string describe(const Result& r) {
  return r ? "an application of " + std::to_string(r->profile_tiles.size()) + " plans"
           : r.error().debug();
}

struct Mode {
  const char* name;
  bool direct_tiles;
  bool direct_profiles;
};
constexpr Mode GENERAL{"general", false, false};
constexpr Mode DIRECT_MODES[] = {{"plans direct", false, true},
                                 {"tiles and plans direct", true, true}};

Result decode(std::span<const std::byte> bytes, const Mode& mode, std::uint64_t budget = 0) {
  const testing::AlignedBytes aligned(bytes);
  return decode_bytes(aligned.span(), DecodeOptions{.direct_tiles = mode.direct_tiles,
                                                    .direct_profiles = mode.direct_profiles,
                                                    .traversal_words = budget});
}

// Whether the direct reader itself takes the plans of `bytes`.
bool taken_directly(std::span<const std::byte> bytes, std::uint64_t budget) {
  const testing::AlignedBytes aligned(bytes);
  const auto* words = reinterpret_cast<const capnp::word*>(aligned.span().data());
  auto framing = parse_framing(words, bytes.size());
  return framing && read_profiles_direct(framing->segments, budget).has_value();
}

ProfileStep busy_step() {
  ProfileStep step;
  step.local_index = 3;
  step.phase = 1;
  step.epoch = 70000;
  step.operation = "exchange block 12";
  step.kind = ProfileStepKind::Synchronization;
  step.kernel = "gemm \u00b7 \u4e2d";  // characters of two and three bytes
  step.metadata = {{"source", "test"}, {"", "empty name"}};
  step.exchange_activities = {{.fanout = 3,
                               .paired = true,
                               .kind = ProfileExchangeActivityKind::PartnerBusy,
                               .start_cycle = 10,
                               .end_cycle = 0xffffffff},
                              {.fanout = 0xffff,
                               .paired = false,
                               .kind = ProfileExchangeActivityKind::Receive,
                               .start_cycle = 5,
                               .end_cycle = 6}};
  step.exchange_event_cycles = 99;
  return step;
}

// Plans written in every way the schema allows: full steps, empty texts and
// lists, a plan without steps, every kind.
Application with_plans() {
  Application app = testing::small_application();
  TileProfilePlan full{7, {busy_step(), ProfileStep{}, busy_step()}};
  full.steps[1].kind = ProfileStepKind::Idle;
  full.steps[2].kind = ProfileStepKind::Compute;
  full.steps[2].exchange_activities[0].kind = ProfileExchangeActivityKind::Send;
  app.profile_tiles = {full, TileProfilePlan{7, {}}};
  app.debug_symbols = {DebugSymbol{"main", 0x4c000}};
  return app;
}

TEST(DirectProfiles, ReadTheRecordsTheGeneralDecoderReads) {
  const Application app = with_plans();
  for (const Layout& layout : LAYOUTS) {
    SCOPED_TRACE(layout.name);
    const std::vector<std::byte> bytes = encode(app, layout);
    const Result general = decode(bytes, GENERAL);
    ASSERT_TRUE(general.has_value()) << general.error().debug();
    EXPECT_EQ(general->profile_tiles, app.profile_tiles);
    for (const Mode& mode : DIRECT_MODES) EXPECT_EQ(decode(bytes, mode), general) << mode.name;
    // Only a landing pad that is itself far (small segments may need one)
    // sends the plans back to the general path.
    if (layout.segment_words != 8) {
      EXPECT_TRUE(taken_directly(bytes, std::uint64_t{1} << 32))
          << "the direct reader gave up (a field new to the profile schema must be taught to it)";
    }
  }
}

// A fault before the plans (a binding), among them (a kind or a text the
// reader refuses) or after them (a debug symbol), under every budget from
// one word to more than enough: the error is the one stored order gives
// first, however the plans are read.
TEST(DirectProfiles, FaultsAndBudgetsEndAlike) {
  struct Fault {
    const char* name;
    void (*apply)(Application&);
  };
  const Fault faults[] = {
      {"none", [](Application&) {}},
      {"a binding name before the plans that is not UTF-8",
       [](Application& app) {
         app.inputs = {Binding{"in\xff", "f32", {1}, {}}};
       }},
      {"a step kind the schema does not have",
       [](Application& app) {
         app.profile_tiles[0].steps[2].kind = static_cast<ProfileStepKind>(9);
       }},
      {"an activity kind the schema does not have",
       [](Application& app) {
         app.profile_tiles[0].steps[0].exchange_activities[1].kind =
             static_cast<ProfileExchangeActivityKind>(3);
       }},
      {"a metadata value that is not UTF-8",
       [](Application& app) { app.profile_tiles[0].steps[2].metadata[0].value = "\xc3"; }},
      {"a debug symbol after the plans that is not UTF-8",
       [](Application& app) { app.debug_symbols[0].name = "\xe4\xb8"; }},
  };
  for (const Layout& layout : {LAYOUTS[0], LAYOUTS[3]}) {
    // The smallest budget the valid package reads with bounds every sweep.
    const std::vector<std::byte> valid = encode(with_plans(), layout);
    std::uint64_t enough = 1;
    while (!decode(valid, GENERAL, enough)) ++enough;
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(fault.name) + ", " + layout.name);
      Application app = with_plans();
      fault.apply(app);
      const std::vector<std::byte> bytes = encode(app, layout);
      EXPECT_EQ(decode(bytes, GENERAL).has_value(), std::string_view(fault.name) == "none");
      for (std::uint64_t budget = 1; budget <= enough + 2; ++budget) {
        const Result general = decode(bytes, GENERAL, budget);
        for (const Mode& mode : DIRECT_MODES) {
          const Result direct = decode(bytes, mode, budget);
          ASSERT_EQ(direct, general) << mode.name << ", budget " << budget << ": "
                                     << describe(direct) << " against " << describe(general);
        }
      }
    }
  }
}

// Every word of the message altered in the ways a corrupt or hostile file
// alters it: each decodes to the same records or fails with the same error.
TEST(DirectProfiles, EveryCorruptedWordDecodesAlike) {
  int direct_taken = 0;
  for (const Layout& layout : {LAYOUTS[0], LAYOUTS[3]}) {
    testing::for_each_corrupted_word(
        encode(with_plans(), layout),
        [&](const std::vector<std::byte>& bytes, std::size_t word, std::uint64_t change) {
          const Result general = decode(bytes, GENERAL);
          const Result direct = decode(bytes, DIRECT_MODES[1]);
          ASSERT_EQ(direct, general)
              << layout.name << ", word " << word << " ^ 0x" << std::hex << change << ": "
              << describe(direct) << " against " << describe(general);
          if (taken_directly(bytes, std::uint64_t{1} << 32)) ++direct_taken;
        });
  }
  EXPECT_GT(direct_taken, 0);
}

}  // namespace
}  // namespace tav_package
