// Profile plans: decoding of steps and activities, out-of-schema kinds and
// the order in which a step's faults are found.
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "reader.hpp"
#include "support.hpp"

namespace tav_package {
namespace {

using testing::read_bytes;
using testing::small_application;

// Metadata is out of name order and has a repeated pair, and the first activity appears twice, so
// a read that sorted or dropped duplicates would no longer compare equal.
ProfileStep sample_step(std::uint32_t index) {
  ProfileStep s;
  s.local_index = index;
  s.phase = 3;
  s.epoch = 9;
  s.operation = "conv";
  s.kind = ProfileStepKind::Exchange;
  s.kernel = "k0";
  s.metadata = {{"b", "2"}, {"a", "1"}, {"b", "2"}};
  s.exchange_activities = {{7, true, ProfileExchangeActivityKind::PartnerBusy, 100, 200},
                           {0, false, ProfileExchangeActivityKind::Send, 5, 6},
                           {7, true, ProfileExchangeActivityKind::PartnerBusy, 100, 200}};
  s.exchange_event_cycles = 44;
  return s;
}

// Swaps only the profile plans into the small fixture and reads the whole encoded package, so
// errors come through Application::read.
[[nodiscard]] std::expected<Application, PackageError> read_with_plans(
    std::vector<TileProfilePlan> plans) {
  Application app = small_application();
  app.profile_tiles = std::move(plans);
  return read_bytes(tav_fixtures::encode_package(app));
}

TEST(Profile, PlansAndStepsKeepStoredOrderAndEveryField) {
  // Physical tile 7 with steps whose local indices run 0, 1 without a gap.
  std::vector<TileProfilePlan> plans = {{7, {sample_step(0), sample_step(1)}}};
  auto r = read_with_plans(plans);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->profile_tiles, plans);
}

TEST(Profile, NoPlansAndEmptyPlans) {
  auto none = read_with_plans({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->profile_tiles.empty());
  // A plan with no steps is still kept as one entry.
  auto empty = read_with_plans({{7, {}}});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->profile_tiles.size(), 1u);
  EXPECT_TRUE(empty->profile_tiles[0].steps.empty());
}

TEST(Profile, ErrorsAndTheirOrder) {
  struct Case {
    const char* name;
    void (*spoil)(ProfileStep&);
    PackageError expected;
  };
  // Each case spoils step 1 while step 0 stays valid; where two fields are spoiled, the expected
  // error shows which is checked first: operation, then kind, then kernel, and metadata before
  // activities.
  const Case cases[] = {
      {"step kind 4", [](ProfileStep& s) { s.kind = static_cast<ProfileStepKind>(4); },
       SchemaEnumError{4}},
      {"activity kind 3",
       [](ProfileStep& s) {
         // Element 1 is the Send activity, so only the middle of the list is bad.
         s.exchange_activities[1].kind = static_cast<ProfileExchangeActivityKind>(3);
       },
       SchemaEnumError{3}},
      {"bad kind before bad kernel",
       [](ProfileStep& s) {
         s.kind = static_cast<ProfileStepKind>(200);
         s.kernel = "\xff";
       },
       SchemaEnumError{200}},
      {"bad operation before bad kind",
       [](ProfileStep& s) {
         s.operation = "o\xc0";
         s.kind = static_cast<ProfileStepKind>(9);
       },
       Utf8Error{1, 1}},
      {"metadata value", [](ProfileStep& s) { s.metadata[2].value = "\xed\xa0\x80"; },
       Utf8Error{0, 1}},
      {"bad metadata before bad activity",
       [](ProfileStep& s) {
         s.metadata[0].name = "\xe2\x82";
         s.exchange_activities[0].kind = static_cast<ProfileExchangeActivityKind>(5);
       },
       Utf8Error{0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileStep step = sample_step(1);
    c.spoil(step);
    auto r = read_with_plans({{7, {sample_step(0), step}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << r.error().debug();
  }
}

// Indices 0 and 2 decode, then validation rejects the gap with an invalid-package error rather
// than a decode error.
TEST(Profile, StepIndexGapReadsButFailsValidation) {
  auto r = read_with_plans({{7, {sample_step(0), sample_step(2)}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PackageError::invalid("invalid tile profile plan"));
}

TEST(Profile, StepReaderOnItsOwnReadsDefaultsOfAnEmptyStep) {
  capnp::MallocMessageBuilder message;
  auto step = message.initRoot<schema::ProfileStep>();
  // An empty struct reads as a default ProfileStep without any error.
  auto r = ProfileStep::read(step.asReader());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ProfileStep{});

  // Re-initialising the root reuses the message for an Application; plan 0 stays default and only
  // plan 1's step carries kind 17.
  auto plans = message.initRoot<schema::Application>().initProfileTiles(2);
  plans[1].setPhysicalTile(3);
  plans[1].initSteps(1)[0].setKind(static_cast<schema::StepKind>(17));
  // Called directly on the plan list, the reader still reports the out-of-schema kind 17.
  auto bad = read_profile_tiles(plans.asReader());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), PackageError(SchemaEnumError{17}));
}

}  // namespace
}  // namespace tav_package
