// The card's exit report: what the host left behind and why the card
// faulted, written when the card is destroyed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "card_fixture.hpp"
#include "tav_log/log.hpp"

namespace tav_emulator {
namespace {

using testing::address_of;
using testing::OpenCard;

// Checks the JSON report the card writes when destroyed or through write_report. The report holds
// request and register counts, open descriptors, mappings and attachments, the fault reason, and
// any sections that peripherals add. AddsSection contributes a fixed "model" section through
// add_to_report, showing that a peripheral's section reaches the report. Other tests cover a run
// with everything closed, a path in a missing directory, and a symbolic link at the report path.
class AddsSection final : public Peripheral {
 public:
  void on_store(Card&, std::uint32_t, std::uint32_t) override {}
  void add_to_report(const Card&, nlohmann::ordered_json& report) const override {
    report["model"] = {{"batches", 3}};
  }
};

TEST(Report, NamesWhatWasLeftOpenAndWhyTheCardFaulted) {
  const std::string path = ::testing::TempDir() + "tav_emulator_report_test.json";
  // Removes any report left at the path, so the file read below can only be this card's.
  std::remove(path.c_str());
  std::array<std::byte, 32> host{};
  {
    Settings settings;
    settings.report_path = path;
    // A mark on HSP_SYNC_A that is never cleared faults the card and gives the fault reason
    // checked below.
    settings.stuck_marks = {{HSP_SYNC_A, std::nullopt, std::nullopt}};
    // The unknown request would break a rule first; this reports the card.
    settings.check_rules = false;
    // Destroyed at the closing brace, which writes the report to path.
    OpenCard c(settings);
    c.card.add_peripheral(std::make_unique<AddsSection>());
    c.bring_up();
    ASSERT_EQ(c.attach(5, 32, address_of(host.data())), 0);
    // An unknown request is refused with ENOTTY and counted under its hex value in both requests
    // and refused_requests.
    EXPECT_EQ(c.request(0xC008ED99), ENOTTY);
    c.store(HSP_SYNC_A, 1);
    (void)c.load(HSP_SYNC_A);
  }  // the descriptor and mapping are still open when the card goes
  // The file exists only if the card wrote it while being destroyed.
  std::ifstream in(path);
  ASSERT_TRUE(in.good());
  const auto report = nlohmann::ordered_json::parse(in);
  EXPECT_EQ(report["node"], "/dev/tav0");
  EXPECT_EQ(report["requests"]["attach"], 1);
  EXPECT_EQ(report["requests"]["set-id"], 1);
  EXPECT_EQ(report["requests"]["attach-buffer"], 1);
  EXPECT_EQ(report["requests"]["0xc008ed99"], 1);
  EXPECT_EQ(report["refused_requests"]["0xc008ed99"], 1);
  // The one store and one load of the mark give these counts.
  EXPECT_EQ(report["register_reads"], 1);
  EXPECT_EQ(report["register_writes"], 1);
  EXPECT_EQ(report["descriptors_open"], 1);
  EXPECT_EQ(report["mappings_open"], 1);
  ASSERT_EQ(report["attachments"].size(), 1u);
  EXPECT_EQ(report["attachments"][0]["index"], 5);
  EXPECT_EQ(report["attachments"][0]["size"], 32);
  EXPECT_EQ(report["attachments"][0]["address"], address_of(host.data()));
  EXPECT_EQ(report["faulted"], true);
  EXPECT_NE(report["fault_reason"].get<std::string>().find("never cleared"), std::string::npos);
  EXPECT_EQ(report["model"]["batches"], 3);
  // Keys keep their order: a reader sees the summary first.
  EXPECT_EQ(report.begin().key(), "node");
  std::remove(path.c_str());
}

TEST(Report, CleanRunLeavesNothingBehind) {
  OpenCard c;
  c.bring_up();
  // Unmapping the 0x80000-byte window and closing the descriptor leave nothing open.
  ASSERT_EQ(c.card.unmap(const_cast<std::uint32_t*>(c.window), 0x80000), 0);
  ASSERT_EQ(c.card.close(c.fd), 0);
  const auto report = c.card.report();
  EXPECT_EQ(report["descriptors_open"], 0);
  EXPECT_EQ(report["mappings_open"], 0);
  EXPECT_TRUE(report["attachments"].empty());
  EXPECT_EQ(report["faulted"], false);
  // With no fault, fault_reason is null rather than an empty string.
  EXPECT_TRUE(report["fault_reason"].is_null());
}

TEST(Report, UnwritablePathIsReportedAsFalseWithAWarningNamingPathAndReason) {
  Card card;
  tav_log::ScopedCapture capture;
  // A path in a missing directory fails; the single warning carries the path and the system's
  // error text.
  EXPECT_FALSE(card.write_report("/nonexistent-directory/report.json"));
  const auto warnings = capture.with_message("could not write the card's report");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tav_log::Level::Warn);
  ASSERT_NE(warnings[0].field("path"), nullptr);
  EXPECT_EQ(warnings[0].field("path")->text, "/nonexistent-directory/report.json");
  ASSERT_NE(warnings[0].field("error"), nullptr);
  EXPECT_EQ(warnings[0].field("error")->text, "No such file or directory");
}

// A report replaces the old one only once whole, and never writes through a
// link planted where it goes.
TEST(Report, ALinkAtItsPathHasTheFileItLeadsToReplacedWhole) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("report_link_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "victim") << "keep"; }
  // report.json is a link to victim, which first holds other text.
  std::filesystem::create_symlink(dir / "victim", dir / "report.json");
  Card card;
  EXPECT_TRUE(card.write_report((dir / "report.json").string()));
  // The link itself survives, and the file it leads to now holds a whole JSON object.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "report.json"));
  std::ifstream report(dir / "victim");
  // With exceptions off, parsing yields a discarded value, not an object, if the file is not whole
  // JSON.
  EXPECT_TRUE(nlohmann::json::parse(report, nullptr, false).is_object());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tav_emulator
