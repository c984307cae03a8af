/*
 * Tests the logging facade: with no sink nothing is enabled and field expressions go unevaluated;
 * a ScopedCapture records events with their fields in order and drops those below its level; a
 * nested capture hands events back to the outer one when destroyed; and the first sink installed
 * stays for the process.
 */
#include "tav_log/log.hpp"

#include <gtest/gtest.h>

namespace {

using tav_log::Field;
using tav_log::Level;

// This holds only if it runs before FirstInstalledSinkStaysInstalled, whose sink is never
// uninstalled.
TEST(LogFacade, NoSinkMeansNothingIsEnabledAndFieldsAreNotBuilt) {
  int built = 0;
  auto build = [&] {
    ++built;
    return tav_log::number("n", 1);
  };
  // No sink is installed in this test binary.
  EXPECT_FALSE(tav_log::enabled(Level::Error, "tav_driver"));
  TAV_LOG_EVENT(Level::Error, "tav_driver", "never", build());
  EXPECT_EQ(built, 0);
}

TEST(LogFacade, CaptureRecordsFieldsOfEachKindInDeclaredOrder) {
  tav_log::ScopedCapture capture;
  TAV_LOG_EVENT(Level::Info, "tav_driver", "TAV device attached",
                tav_log::text("path", "/dev/tav0"), tav_log::display("shown", 42),
                tav_log::number("count", 7));
  ASSERT_EQ(capture.events().size(), 1u);
  const auto& event = capture.events()[0];
  EXPECT_EQ(event.level, Level::Info);
  EXPECT_EQ(event.target, "tav_driver");
  EXPECT_EQ(event.message, "TAV device attached");
  ASSERT_EQ(event.fields.size(), 3u);
  // A Field compares as name, kind, text and number: text and display kinds carry text and a zero
  // number, an unsigned one empty text.
  EXPECT_EQ(event.fields[0], (Field{"path", Field::Kind::Text, "/dev/tav0", 0}));
  EXPECT_EQ(event.fields[1], (Field{"shown", Field::Kind::Display, "42", 0}));
  EXPECT_EQ(event.fields[2], (Field{"count", Field::Kind::Unsigned, "", 7}));
  EXPECT_EQ(event.field("count")->number, 7u);
  EXPECT_EQ(event.field("absent"), nullptr);
}

TEST(LogFacade, CaptureFiltersBelowItsLevelWithoutBuildingFields) {
  tav_log::ScopedCapture capture(Level::Info);
  int built = 0;
  // The comma expression counts only if the field argument is evaluated.
  TAV_LOG_EVENT(Level::Trace, "tav_package", "skipped", (++built, tav_log::number("n", 1)));
  TAV_LOG_EVENT(Level::Warn, "tav_package", "kept");
  EXPECT_EQ(built, 0);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "kept");
}

TEST(LogFacade, NestedCapturesRestoreTheOuterSink) {
  tav_log::ScopedCapture outer;
  {
    tav_log::ScopedCapture inner;
    TAV_LOG_EVENT(Level::Info, "t", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  TAV_LOG_EVENT(Level::Info, "t", "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
  EXPECT_EQ(outer.with_message("outer").size(), 1u);
}

class CountingSink final : public tav_log::Sink {
 public:
  explicit CountingSink(int* writes) : writes_(writes) {}
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const tav_log::Event&) override { ++*writes_; }

 private:
  int* writes_;
};

TEST(LogFacade, FirstInstalledSinkStaysInstalled) {
  int first = 0;
  int second = 0;
  EXPECT_TRUE(tav_log::install_sink(std::make_unique<CountingSink>(&first)));
  // The refused sink stays owned by its unique_ptr and is destroyed, so `second` never counts.
  EXPECT_FALSE(tav_log::install_sink(std::make_unique<CountingSink>(&second)));
  TAV_LOG_EVENT(Level::Info, "t", "after install");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  {
    // The capture stands in front of the installed sink, so this event does not reach `first`,
    // which goes from 1 to 2 only with the next event.
    tav_log::ScopedCapture capture;
    TAV_LOG_EVENT(Level::Info, "t", "captured");
  }
  TAV_LOG_EVENT(Level::Info, "t", "back to installed");
  EXPECT_EQ(first, 2);
}

}  // namespace
