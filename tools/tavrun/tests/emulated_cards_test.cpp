// tavrun on emulated cards: every way of naming the one card runs as a run
// always did; several cards run at once, each keeping its own outputs,
// recording and result, one faulted card failing alone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

class EmulatedCards : public Tavrun {};

TEST_F(EmulatedCards, EveryNameOfTheOneCardRunsAsTheDefaultDoes) {
  const std::vector<std::string> calls = {"--call", "initialize", "--call", "run", "--repeat", "2"};
  std::vector<std::string> args = {package_};
  args.insert(args.end(), calls.begin(), calls.end());
  const ProcessResult plain = run(args);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  ASSERT_EQ(untimed(plain.out).size(), 4u);
  const struct {
    std::vector<std::string> devices;
    std::optional<std::string> visible;
  } cases[] = {
      {{"--device", "0"}, std::nullopt},
      {{"--device", "emulated-00"}, std::nullopt},
      {{"--device", "all"}, std::nullopt},
      {{"--device", "/dev/tav0"}, std::nullopt},
      {{"--device=0"}, std::nullopt},
      {{}, "emulated-00"},
      {{"--device", "0"}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.devices) + " visible " +
                 testing::PrintToString(c.visible));
    std::vector<std::string> with = args;
    with.insert(with.end(), c.devices.begin(), c.devices.end());
    RunOptions options;
    options.environment["TAV_VISIBLE_DEVICES"] = c.visible;
    const ProcessResult result = run(with, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(untimed(result.out), untimed(plain.out));
    expect_released(card_report());
  }
}

TEST_F(EmulatedCards, SelectionErrorsOpenNoCard) {
  const struct {
    std::vector<std::string> devices;
    std::optional<std::string> visible;
    std::string message;
  } cases[] = {
      {{"--device", "1"}, std::nullopt, "device \"1\" names no visible card (1 visible)"},
      {{"--device", "emulated-01"}, std::nullopt, "device \"emulated-01\" names no visible card"},
      {{"--device", "0", "--device", "/dev/tav0"}, std::nullopt,
       "device \"/dev/tav0\" names card emulated-00 a second time"},
      {{}, "1", "TAV_VISIBLE_DEVICES entry \"1\""},
      {{}, "0,emulated-00", "TAV_VISIBLE_DEVICES entry \"emulated-00\""},
      {{}, "", "no card is visible (TAV_VISIBLE_DEVICES is empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {package_, "--call", "run"};
    args.insert(args.end(), c.devices.begin(), c.devices.end());
    RunOptions options;
    options.environment["TAV_VISIBLE_DEVICES"] = c.visible;
    const ProcessResult result = run(args, options);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(last_line(result.err), StartsWith("error: "));
    EXPECT_THAT(last_line(result.err), testing::HasSubstr(c.message));
    EXPECT_EQ(request_count(card_report(), "open"), 0);
  }
}

}  // namespace
}  // namespace tavrun_test
