// The prepared scenario of the end-to-end tests.
#include "scenario.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_fixtures/package_writer.hpp"

namespace reattach_test {
namespace fs = std::filesystem;

// Cuts the canonical application down to 64 tiles and places the host exchange descriptor in it; a
// failed placement is a non-fatal failure, and the application is still returned.
tav_package::Application small_application() {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 64;
  tav_package::Application app = tav_fixtures::canonical_application(options);
  // As make-package does: the emulated card learns the calls from it.
  auto placed = tav_emulator::place_host_exchange_descriptor(app);
  EXPECT_TRUE(placed.has_value()) << placed.error();
  return app;
}

// The ASSERT only leaves this helper, so a missing report (the null that report() gives when no
// file exists) skips the field checks instead of indexing into null.
void expect_released(const nlohmann::json& report, const std::string& context) {
  ASSERT_TRUE(report.is_object()) << context << ": no emulator report";
  EXPECT_EQ(report["descriptors_open"], 0) << context;
  EXPECT_EQ(report["mappings_open"], 0) << context;
  EXPECT_TRUE(report["attachments"].empty()) << context << report["attachments"].dump();
}

namespace {

// A failed write stops only this helper; SetUp goes on and the test fails once the fixture has
// run.
void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto written = tav_fixtures::write_file(path, std::as_bytes(bytes));
  ASSERT_TRUE(written.has_value()) << written.error();
}

}  // namespace

void Scenario::SetUp() {
  // mkdtemp rewrites the XXXXXX in the string's own buffer, so afterwards pattern holds the name
  // of the directory it created; nullptr means no directory and SetUp stops.
  std::string pattern = (fs::temp_directory_path() / "reattach-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  sdk_root_ = dir_ / "sdk";
  report_path_ = dir_ / "emulator-report.json";
  fs::create_directories(sdk_root_ / "bin" / "tav");

  write_bytes(dir_ / "r340-init.tavcfg", tav_fixtures::r340_init_image());
  auto bootloader = tav_fixtures::bootloader_elf();
  ASSERT_TRUE(bootloader.has_value()) << bootloader.error();
  write_bytes(sdk_root_ / "bin" / "tav" / "tile_bootloader_cc_tav21.elf", *bootloader);

  // The package path is fixed and shared, so a file already there is copied into the working
  // directory for TearDown to put back.
  if (fs::exists(PACKAGE_PATH)) {
    saved_package_ = dir_ / "saved-package";
    fs::copy_file(PACKAGE_PATH, *saved_package_);
  }
  write_package(small_application());
}

// The error_code overloads keep cleanup from throwing. The saved package must be copied back
// before remove_all, because the copy lives inside dir_.
void Scenario::TearDown() {
  std::error_code ignored;
  if (saved_package_) {
    fs::copy_file(*saved_package_, PACKAGE_PATH, fs::copy_options::overwrite_existing, ignored);
  } else {
    fs::remove(PACKAGE_PATH, ignored);
  }
  fs::remove_all(dir_, ignored);
}

void Scenario::write_package(const tav_package::Application& app) {
  write_package_bytes(tav_fixtures::encode_package(app));
}

void Scenario::write_package_bytes(std::span<const std::byte> bytes) {
  auto written = tav_fixtures::write_file(PACKAGE_PATH, bytes);
  ASSERT_TRUE(written.has_value()) << written.error();
}

// Unlike TearDown, this uses the throwing overload.
void Scenario::remove_package() { fs::remove(PACKAGE_PATH); }

ProcessResult Scenario::run(const std::string& emulator,
                            const std::map<std::string, std::optional<std::string>>& changes,
                            const std::function<void(ProcessRequest&)>& adjust) {
  // Dropping the old report means a run that writes none leaves report() returning null instead of
  // the previous run's figures.
  fs::remove(report_path_);
  ProcessRequest request;
  request.program = REATTACH_PATH;
  request.working_directory = dir_.string();
  // The report path is appended to the emulator settings, so the default "virtual-clock" becomes
  // "virtual-clock,report=<dir_>/emulator-report.json".
  request.environment = {
      {"TAV_EMULATOR", emulator + ",report=" + report_path_.string()},
      {"TREMAL_SDK_ENABLED", sdk_root_.string()},
      {"TAV_LOG", std::nullopt},
      {"TAV_LOG_FORMAT", std::nullopt},
      {"NO_COLOR", "1"},
  };
  // A change with the same name replaces the default entry. adjust runs after all changes, so it
  // sees and can alter the finished request.
  for (const auto& [name, value] : changes) request.environment[name] = value;
  if (adjust) adjust(request);
  return run_process(request);
}

nlohmann::json Scenario::report() const {
  std::ifstream in(report_path_);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  // allow_exceptions is false, so malformed or truncated text yields a discarded value instead of
  // throwing.
  return nlohmann::json::parse(text.str(), nullptr, false);
}

}  // namespace reattach_test
