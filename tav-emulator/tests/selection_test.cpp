// Selecting the emulated card for the process from TAV_EMULATOR.
#include "tav_emulator/selection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/emulated_host.hpp"
#include "tav_log/log.hpp"

namespace tav_emulator {
namespace {

// Sets TAV_EMULATOR (or unsets it for nullptr) and undoes every selection.
class Environment {
 public:
  // Passing 1 to setenv replaces any value already set. A null value unsets the variable, so the
  // test sees no variable at all rather than an empty one.
  explicit Environment(const char* value) {
    if (value == nullptr) {
      ::unsetenv("TAV_EMULATOR");
    } else {
      ::setenv("TAV_EMULATOR", value, 1);
    }
  }
  // Runs even when an ASSERT ends a test early. The selection is released before the variable is
  // unset, so the next test starts on the Linux platform with nothing selected.
  ~Environment() {
    release_selection();
    ::unsetenv("TAV_EMULATOR");
  }
};

bool linux_is_the_process_platform() {
  // process_platform() returns a reference to whatever platform is installed. Comparing addresses
  // shows that no emulator has replaced the Linux one.
  return &tav_driver::process_platform() == &tav_driver::linux_platform();
}

TEST(Selection, UnsetOrEmptyChangesNothing) {
  // The cast gives both list elements the type const char*. Without it the initializer list could
  // not deduce one element type from nullptr and "".
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    // The Environment lives inside the loop, so the first case's selection is released before the
    // second case sets its value.
    Environment env(value);
    tav_log::ScopedCapture capture;
    const auto selected = select_from_environment();
    // A value means the selection raised no error. The bool inside says whether a card was
    // installed, and here it must be false, with no log event either.
    ASSERT_TRUE(selected.has_value()) << selected.error();
    EXPECT_FALSE(*selected);
    EXPECT_EQ(selected_card(), nullptr);
    EXPECT_TRUE(linux_is_the_process_platform());
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(Selection, ValueInstallsTheCardAndWarns) {
  // Two comma-separated settings. The test expects both of them on the installed card's settings.
  Environment env("virtual-clock,latency-reads=2");
  tav_log::ScopedCapture capture;
  const auto selected = select_from_environment();
  ASSERT_TRUE(selected.has_value()) << selected.error();
  ASSERT_TRUE(*selected);
  Card* card = selected_card();
  ASSERT_NE(card, nullptr);
  // The card object itself becomes the process platform, so its address equals the platform
  // reference's address.
  EXPECT_EQ(&tav_driver::process_platform(), card);
  EXPECT_EQ(card->settings().latency.reads, 2u);
  EXPECT_EQ(card->settings().clock, ClockMode::Virtual);

  // Exactly one Warn event is expected, and its "settings" field carries the raw environment value
  // unchanged.
  ASSERT_EQ(capture.events().size(), 1u);
  const auto& event = capture.events().front();
  EXPECT_EQ(event.level, tav_log::Level::Warn);
  EXPECT_EQ(event.target, "tav_emulator");
  EXPECT_EQ(event.message, "using the emulated TAV card");
  ASSERT_NE(event.field("settings"), nullptr);
  EXPECT_EQ(event.field("settings")->text, "virtual-clock,latency-reads=2");

  // Releasing clears the selected card and puts the Linux platform back.
  release_selection();
  EXPECT_EQ(selected_card(), nullptr);
  EXPECT_TRUE(linux_is_the_process_platform());
}

TEST(Selection, MalformedValueInstallsNothingAndIsAnErrorNamingIt) {
  const struct {
    const char* value;
    // Each error must name this text besides quoting the whole value. For example,
    // "cards=2,2:rules=off" must say that its prefixed item names card 2.
    const char* named;  // what the error must name besides the whole value
  } cases[] = {
      {"1,stuck-mark=0x3034", "stuck-mark=0x3034"},
      {"virtual-clok", "virtual-clok"},
      {"on,,latency=5", "empty emulator setting"},
      {"cards=2,2:rules=off", "\"2:rules=off\" names card 2"},
      {"cards=65", "cards=65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Environment env(c.value);
    tav_log::ScopedCapture capture;
    const auto selected = select_from_environment();
    ASSERT_FALSE(selected.has_value());
    // For "cards=65" the error must contain the text `invalid TAV_EMULATOR value "cards=65"`.
    EXPECT_NE(selected.error().find(std::string("invalid TAV_EMULATOR value \"") + c.value + "\""),
              std::string::npos)
        << selected.error();
    EXPECT_NE(selected.error().find(c.named), std::string::npos) << selected.error();
    // Nothing installed: the real card is not reached in its place.
    EXPECT_EQ(selected_card(), nullptr);
    // A refused value leaves the Linux platform installed.
    EXPECT_TRUE(linux_is_the_process_platform());
    // The caller reports it, once.
    EXPECT_TRUE(capture.events().empty());
  }
}

// The device layer reaches the selected card without being told about it,
// and the report is written when the selection is released.
TEST(Selection, DriverUsesTheSelectedCardAndTheReportIsWritten) {
  const std::string report = ::testing::TempDir() + "tav_emulator_selection_report.json";
  // Removing any leftover file first means a report from an earlier run cannot satisfy the
  // in.good() check below.
  std::remove(report.c_str());
  // mailbox=0x0 sets the card's mailbox answer to zero, which the driver rejects as an unexpected
  // reset response. report= names the JSON file that is written on release.
  const std::string value = "1,mailbox=0x0,report=" + report;
  Environment env(value.c_str());
  const auto selected = select_from_environment();
  ASSERT_TRUE(selected.has_value()) << selected.error();
  ASSERT_TRUE(*selected);
  {
    // Opening by node path goes through the process platform, so this reaches the emulated card.
    auto device = tav_driver::Device::open("/dev/tav0");
    ASSERT_TRUE(device.has_value()) << device.error().debug();
    const auto initialized = device->initialize();
    ASSERT_FALSE(initialized.has_value());
    // Initialization fails at the ICU reset, the mailbox exchange that the setting altered.
    EXPECT_EQ(initialized.error().display(), "invalid device data: unexpected ICU reset response");
  }
  // The device was closed at the end of the block above, before this release writes the report.
  // That order is why the report shows no open descriptors or mappings.
  release_selection();
  std::ifstream in(report);
  ASSERT_TRUE(in.good());
  const auto json = nlohmann::json::parse(in);
  // Request counts are keyed by name: one attach and one icu-mailbox. start-monitoring is absent
  // because initialization stopped before it.
  EXPECT_EQ(json["requests"]["attach"], 1);
  EXPECT_EQ(json["requests"]["icu-mailbox"], 1);
  EXPECT_FALSE(json["requests"].contains("start-monitoring"));
  EXPECT_EQ(json["descriptors_open"], 0);
  EXPECT_EQ(json["mappings_open"], 0);
  // The only injected fault recorded is the mailbox override.
  EXPECT_EQ(json["injected_faults"].size(), 1u);
  std::remove(report.c_str());
}

// cards=N installs a host: every card listed, each reached by its node and
// by index, and one report for all of them.
TEST(Selection, CardsInstallAHostOfThatManyCards) {
  const std::string report = ::testing::TempDir() + "tav_emulator_host_report.json";
  std::remove(report.c_str());
  // The "1:" prefix confines the mailbox override to card 1. The unprefixed settings carry no
  // prefix.
  const std::string value = "cards=3,virtual-clock,1:mailbox=0x0,report=" + report;
  Environment env(value.c_str());
  const auto selected = select_from_environment();
  ASSERT_TRUE(selected.has_value()) << selected.error();
  ASSERT_TRUE(*selected);
  // selected_host() is non-null only for a cards= selection, and the host rather than a single
  // card is the process platform.
  EmulatedHost* host = selected_host();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(&tav_driver::process_platform(), host);
  // With no index, selected_card() gives card 0. Index 2 gives the last of the three cards, and
  // index 3 is past the end, so it gives nullptr.
  EXPECT_EQ(selected_card(), &host->card(0));
  EXPECT_EQ(selected_card(2), &host->card(2));
  EXPECT_EQ(selected_card(3), nullptr);
  // The listing comes from the platform, so it shows the three emulated cards and not the real
  // ones. Card 2's identity is "emulated-02".
  const auto cards = tav_driver::list_cards(tav_driver::process_platform(), "/");
  ASSERT_TRUE(cards.has_value()) << cards.error();
  ASSERT_EQ(cards->size(), 3u);
  EXPECT_EQ((*cards)[2].identity, "emulated-02");
  {
    // Card 1 alone answers the reset wrongly.
    auto good = tav_driver::Device::open((*cards)[0], tav_driver::process_platform(), {});
    auto bad = tav_driver::Device::open((*cards)[1], tav_driver::process_platform(), {});
    ASSERT_TRUE(good.has_value() && bad.has_value());
    EXPECT_TRUE(good->initialize().has_value());
    // Only card 1 carries the mailbox override, so it alone fails initialization.
    EXPECT_FALSE(bad->initialize().has_value());
  }
  // Releasing clears the host and its cards together and writes one report for all of them.
  release_selection();
  EXPECT_EQ(selected_host(), nullptr);
  EXPECT_EQ(selected_card(), nullptr);
  EXPECT_TRUE(linux_is_the_process_platform());
  std::ifstream in(report);
  ASSERT_TRUE(in.good());
  const auto json = nlohmann::json::parse(in);
  // The report's "cards" array is in index order. Card 1 shows the fault and the mailbox request;
  // card 2 was never opened, so it has no attach entry.
  ASSERT_EQ(json["cards"].size(), 3u);
  EXPECT_EQ(json["cards"][0]["injected_faults"].size(), 0u);
  EXPECT_EQ(json["cards"][1]["injected_faults"].size(), 1u);
  EXPECT_EQ(json["cards"][1]["requests"]["icu-mailbox"], 1);
  EXPECT_FALSE(json["cards"][2]["requests"].contains("attach"));
  std::remove(report.c_str());
}

// A tool that simply exits still leaves its report, naming what it left open.
TEST(Selection, ReportIsWrittenWhenTheProcessExits) {
  const std::string report = ::testing::TempDir() + "tav_emulator_exit_report.json";
  std::remove(report.c_str());
  // Forking lets the child run its exit-time report writing without ending the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string value = "virtual-clock,report=" + report;
    ::setenv("TAV_EMULATOR", value.c_str(), 1);
    const auto selected = select_from_environment();
    // std::_Exit skips static destructors and atexit handlers, so a failed selection leaves no
    // report. Status 2 tells this failure apart from the others.
    if (!selected || !*selected) std::_Exit(2);
    const int fd = tav_driver::process_platform().open("/dev/tav0", 0x80002);
    // std::exit runs the exit-time writer with the descriptor still open, so the report must show
    // one descriptor open.
    std::exit(fd >= 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 0 means both the selection and the open succeeded in the child.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(report);
  ASSERT_TRUE(in.good());
  const auto json = nlohmann::json::parse(in);
  EXPECT_EQ(json["descriptors_open"], 1);
  EXPECT_EQ(json["clock"], "virtual");
  std::remove(report.c_str());
}

TEST(Selection, AForkedChildThatExitsLeavesTheReportToItsParent) {
  const std::string report = ::testing::TempDir() + "tav_emulator_fork_report.json";
  std::remove(report.c_str());
  const std::string value = "virtual-clock,report=" + report;
  // This Environment restores the parent's state when the test ends. The child inherits the
  // selection through fork.
  const Environment environment(value.c_str());
  const auto selected = select_from_environment();
  ASSERT_TRUE(selected.has_value() && *selected);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child's static destructors run here, and they must not write the parent's report.
  if (child == 0) std::exit(0);  // runs the static destructors, as Python's exit does
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The report is still missing after the child exits, so the selection's exit-time writing did
  // nothing in the child.
  EXPECT_FALSE(std::ifstream(report).good()) << "the child wrote its parent's report";
  // Only the process that made the selection writes the report, and it does so when the selection
  // is released.
  release_selection();
  EXPECT_TRUE(std::ifstream(report).good());
  std::remove(report.c_str());
}

}  // namespace
}  // namespace tav_emulator
