// The plugin's command line: what it accepts, and the usage errors for what
// it does not.
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav_device_plugin {
namespace {

// Takes the arguments by value so a test can pass a braced list of string literals; the
// string_views point at literals, which outlive the call.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(PluginOptions, DefaultsAndValues) {
  // No arguments at all: the two paths keep their defaults and both optional settings stay unset.
  auto defaults = parse({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->kubelet_dir, "/var/lib/kubelet/device-plugins");
  EXPECT_EQ(defaults->resource_name, "tav.dev/card");
  EXPECT_FALSE(defaults->host_root.has_value());
  EXPECT_FALSE(defaults->bring_up_interval.has_value());

  // Mixes both spellings, --name=value and --name value, in one call; the resource name carries
  // dots, an underscore and digits on both sides of its slash.
  auto given = parse({"--kubelet-dir=/k", "--host-root", "/host", "--resource-name",
                      "example.com/tav_card.v2", "--health-bring-up", "30"});
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_EQ(given->kubelet_dir, "/k");
  EXPECT_EQ(given->host_root, "/host");
  EXPECT_EQ(given->resource_name, "example.com/tav_card.v2");
  // Comparing the optional with a duration passes only if the interval is set and equal to 30 s.
  EXPECT_EQ(given->bring_up_interval, std::chrono::seconds(30));
}

// Each expected text only has to appear somewhere in the message, so a case can pin the whole
// sentence or just the quoted value it rejected; the bounds 1 and 86400 are probed from just
// outside.
TEST(PluginOptions, UsageErrorsNameWhatIsWrong) {
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--kubelet-dir"}, "--kubelet-dir needs a value"},
      {{"--kubelet-dir="}, "--kubelet-dir needs a non-empty value"},
      {{"--health-bring-up", "0"},
       "--health-bring-up takes whole seconds from 1 to 86400, not \"0\""},
      {{"--health-bring-up", "86401"}, "not \"86401\""},
      {{"--health-bring-up", "5s"}, "not \"5s\""},
      {{"--resource-name", "card"}, "--resource-name takes DOMAIN/NAME"},
      {{"--resource-name", "Tav.dev/card"}, "not \"Tav.dev/card\""},
      {{"--resource-name", "tav.dev/-card"}, "not \"tav.dev/-card\""},
      {{"--resource-name", "tav.dev/"}, "not \"tav.dev/\""},
      {{"--resource-name", "tav..dev/card"}, "not \"tav..dev/card\""},
      {{"--resource-name", "tav.dev/ca/rd"}, "not \"tav.dev/ca/rd\""},
      {{"--help=yes"}, "--help takes no value"},
      {{"list"}, "unknown argument \"list\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    // A case that parses stops the test here, with its expected error streamed to show which one
    // it was.
    ASSERT_FALSE(parsed.has_value()) << c.error;
    // On a mismatch, the plugin's actual message is printed.
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace tav_device_plugin
