// The log sink: filter directives, configuration from the environment and
// the two line forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tav_runtime/tracing.hpp"

namespace {

using tav_log::Field;
using tav_log::Level;
using tav_runtime::Filter;

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

class FilterTest : public testing::TestWithParam<FilterCase> {};

// The ASSERT ends this row when parse returns nullopt, since the filter is dereferenced right
// after it.
TEST_P(FilterTest, DecidesByTheMostSpecificDirective) {
  const FilterCase& c = GetParam();
  std::optional<Filter> filter = Filter::parse(c.directives);
  ASSERT_TRUE(filter.has_value()) << c.directives;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
      << c.directives << " / " << tav_log::level_name(c.level) << " / " << c.target;
}

// Worked rows: under "warn,tav_driver=trace" a Trace event from "tav_driver::loader" passes
// because that target sits under tav_driver at a "::" boundary, while "tav_driverx" is not under
// it, falls back to warn and loses Info. With "tav_driver=TRACE,tav_driver::loader=error" the
// longer target wins, so Warn from the loader is refused. "off" refuses even Error, level words
// match in any case, and spaces around commas and '=' are ignored.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    testing::Values(FilterCase{"info", Level::Info, "tav_driver", true},
                    FilterCase{"info", Level::Debug, "tav_driver", false},
                    FilterCase{"INFO", Level::Warn, "tav_package", true},
                    FilterCase{"warn,tav_driver=trace", Level::Trace, "tav_driver", true},
                    FilterCase{"warn,tav_driver=trace", Level::Trace, "tav_driver::loader", true},
                    FilterCase{"warn,tav_driver=trace", Level::Info, "tav_driverx", false},
                    FilterCase{"warn,tav_driver=trace", Level::Info, "tav_package", false},
                    FilterCase{"tav_driver=TRACE,tav_driver::loader=error", Level::Warn,
                               "tav_driver::loader", false},
                    FilterCase{"tav_driver=trace", Level::Error, "tav_package", false},
                    FilterCase{"off", Level::Error, "tav_driver", false},
                    FilterCase{"trace,tav_emulator=off", Level::Error, "tav_emulator", false},
                    FilterCase{"", Level::Error, "tav_driver", false},
                    FilterCase{" debug , tav_package = warn ", Level::Debug, "tav_driver", true},
                    FilterCase{" debug , tav_package = warn ", Level::Info, "tav_package", false}));

// Each string fails differently: an unknown level word, a target given a non-level, an empty
// target, a target holding a space, an empty level and two '=' signs.
TEST(Filter, RejectsDirectivesThatDoNotParse) {
  for (const char* bad : {"verbose", "tav_driver=loud", "=info", "tav driver=info", "info=", "a=b=c"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

// An unset value, one that does not parse and one ending in a non-ASCII byte all give the same
// fallback: Info on and Debug off for tav_driver.
TEST(TracingConfig, FallsBackToInfoForBadFilters) {
  for (std::optional<std::string> value :
       {std::optional<std::string>{}, std::optional<std::string>{"nonsense"},
        std::optional<std::string>{std::string("tav_driver=\xff", 12)}}) {
    auto config = tav_runtime::tracing_config(value, std::nullopt, std::nullopt);
    EXPECT_TRUE(config.filter.enabled(Level::Info, "tav_driver"));
    EXPECT_FALSE(config.filter.enabled(Level::Debug, "tav_driver"));
  }
}

// An empty string, unlike an unset one, is a directive list with nothing in it, so even Error is
// refused.
TEST(TracingConfig, EmptyFilterYieldsNoEvents) {
  auto config = tav_runtime::tracing_config(std::string(), std::nullopt, std::nullopt);
  EXPECT_FALSE(config.filter.enabled(Level::Error, "tav_driver"));
}

TEST(TracingConfig, FormatAndColourFollowTheirVariables) {
  struct Case {
    std::optional<std::string> format;
    std::optional<std::string> no_color;
    bool json;
    bool color;
  };
  // Only the exact lower-case "json" selects JSON, so "JSON" and "json " with a trailing space
  // stay text; colour is turned off only by a set, non-empty no-colour value ("1", "yes"), and ""
  // leaves it on.
  for (const Case& c : {Case{std::nullopt, std::nullopt, false, true},
                        Case{"json", std::nullopt, true, true}, Case{"JSON", "1", false, false},
                        Case{"json ", "", false, true}, Case{"text", "yes", false, false}}) {
    auto config = tav_runtime::tracing_config(std::nullopt, c.format, c.no_color);
    EXPECT_EQ(config.json, c.json) << c.format.value_or("<unset>");
    EXPECT_EQ(config.color, c.color) << c.no_color.value_or("<unset>");
  }
}

TEST(Timestamp, IsRfc3339UtcWithMicroseconds) {
  using namespace std::chrono;
  sys_days day = year{2025} / January / 31;
  // Worked: 123456 microseconds show as six fraction digits; the midnight case shows a zero
  // fraction is still written as six zeros, not dropped.
  auto time = day + hours{9} + minutes{15} + seconds{2} + microseconds{123456};
  EXPECT_EQ(tav_runtime::rfc3339_utc(time_point_cast<system_clock::duration>(time)),
            "2025-01-31T09:15:02.123456Z");
  EXPECT_EQ(tav_runtime::rfc3339_utc(time_point_cast<system_clock::duration>(sys_days(day))),
            "2025-01-31T00:00:00.000000Z");
}

// Shared by the line tests: a display field, a number, and a text field holding quotes and a
// newline, so each kind's escaping shows.
const std::vector<Field> kAttachedFields = {tav_log::display("path", "/dev/tav0"),
                                            tav_log::number("fd", 3),
                                            tav_log::text("note", "say \"hi\"\n")};

TEST(TextLine, WritesFieldsInOrderQuotingOnlyText) {
  tav_log::Event event{Level::Info, "tav_driver", "TAV device attached", kAttachedFields};
  // Display and number values are written bare and text values quoted with backslash escapes; the
  // level is right-aligned to five columns, giving two spaces before INFO but one before TRACE,
  // and the target is never written.
  EXPECT_EQ(tav_runtime::format_text_line(event, "2025-01-31T09:15:02.123456Z", false),
            "2025-01-31T09:15:02.123456Z  INFO TAV device attached path=/dev/tav0 fd=3 "
            "note=\"say \\\"hi\\\"\\n\"\n");
  // The same path as a text field comes out quoted, so quoting follows the field kind, not its
  // content.
  std::vector<Field> quoted = {tav_log::text("path", "/dev/tav0")};
  tav_log::Event opening{Level::Trace, "tav_driver", "opening TAV device", quoted};
  EXPECT_EQ(tav_runtime::format_text_line(opening, "T", false),
            "T TRACE opening TAV device path=\"/dev/tav0\"\n");
}

TEST(TextLine, StylesOnlyWhenAskedTo) {
  tav_log::Event event{Level::Warn, "tav_emulator", "emulated card in use", kAttachedFields};
  std::string plain = tav_runtime::format_text_line(event, "T", false);
  std::string styled = tav_runtime::format_text_line(event, "T", true);
  // Unstyled output holds no escape byte at all; styled output wraps the padded level in a colour
  // sequence and a reset.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(styled.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

TEST(JsonLine, HasTimestampLevelAndFieldsInOrderWithoutTarget) {
  tav_log::Event event{Level::Info, "tav_driver", "TAV device attached", kAttachedFields};
  std::string line = tav_runtime::format_json_line(event, "2025-01-31T09:15:02.123456Z");
  ASSERT_EQ(line.back(), '\n');
  // The message leads the "fields" object, after timestamp and level and with no target key;
  // fields keep their order.
  EXPECT_EQ(line,
            "{\"timestamp\":\"2025-01-31T09:15:02.123456Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"TAV device attached\",\"path\":\"/dev/tav0\",\"fd\":3,"
            "\"note\":\"say \\\"hi\\\"\\n\"}}\n");
  auto parsed = nlohmann::json::parse(line);
  EXPECT_FALSE(parsed.contains("target"));
  // Parsing back checks that fd stays an unsigned JSON number rather than a string.
  EXPECT_TRUE(parsed["fields"]["fd"].is_number_unsigned());
}

TEST(JsonLine, StaysValidJsonWhateverAFieldHolds) {
  // Invalid UTF-8 bytes, control bytes and UINT64_MAX, with a message ending in a stray non-ASCII
  // byte.
  std::vector<Field> nasty = {tav_log::text("bytes", std::string("a\xff\xfe\x01z", 5)),
                              tav_log::display("ctl", std::string("\x1b[31m\t", 6)),
                              tav_log::number("max", UINT64_MAX)};
  tav_log::Event event{Level::Error, "tav_package", "bad \xc3", nasty};
  std::string line = tav_runtime::format_json_line(event, "T");
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(line)) << line;
  // UINT64_MAX must round-trip exactly, so the number cannot have passed through a double.
  EXPECT_EQ(parsed["fields"]["max"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parsed["fields"]["ctl"], "\x1b[31m\t");
  // The escape byte and tab come back unchanged, and the only newline is the terminating one.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
