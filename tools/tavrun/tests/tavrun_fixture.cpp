// The prepared working directory and the helpers of tavrun's end-to-end tests.
#include "tavrun_fixture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "tav_driver/host_data.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_emulator/host_model.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_fixtures/package_writer.hpp"

namespace tavrun_test {
namespace fs = std::filesystem;

// Building the package model alone is not enough: the emulator's host exchange descriptor is
// placed into it, and a failure there is recorded while the model is still returned.
tav_package::Application application(std::uint32_t tiles) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = tiles;
  tav_package::Application app = tav_fixtures::canonical_application(options);
  auto placed = tav_emulator::place_host_exchange_descriptor(app);
  EXPECT_TRUE(placed.has_value()) << placed.error();
  return app;
}

namespace {

const tav_package::HostCall& find_call(const tav_package::Application& app,
                                       const std::string& name) {
  const auto& calls = app.host_exchange.calls;
  const auto call = std::ranges::find(calls, name, &tav_package::HostCall::name);
  // A name missing from the package throws. GoogleTest reports the uncaught exception as a failure
  // of the running test.
  if (call == calls.end()) throw std::runtime_error("the test package has no call " + name);
  return *call;
}

}  // namespace

// The expected output depends on the invocation number as well as the input, which is why repeated
// calls of one name give different digests.
Bytes predicted_output(const tav_package::Application& app, const std::string& name,
                       const Bytes& input, std::uint32_t invocation) {
  return tav_emulator::predict_host_output(find_call(app, name), input, invocation);
}

std::uint64_t input_size(const tav_package::Application& app, const std::string& name) {
  return tav_driver::host_data_size(find_call(app, name).inputs);
}

// Every byte falls in 1..255 and is never zero, so a pattern cannot be mistaken for the
// zero-filled default input. For example, seed 1 gives 103 at i = 0 ((0 + 101 + 1) % 255 + 1) and
// 140 at i = 1.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 37 + seed * 101 + 1) % 255 + 1);
  }
  return bytes;
}

std::string hex_digest(const Bytes& bytes) {
  // The digest is padded to 16 lowercase hex digits, the form the report line pattern requires.
  return fmt::format("{:016x}", XXH3_64bits(bytes.data(), bytes.size()));
}

std::vector<ReportLine> report_lines(const std::string& out) {
  // Time must have exactly three decimals and the digest exactly 16 lowercase hex digits. Any
  // other line, including a blank one if lines() yields it, fails the test but is skipped, so
  // callers' size checks also show the mismatch.
  static const std::regex LINE(
      R"(^(\S+) (\d+): (whole-call|streaming), (\d+) input bytes, (\d+) output bytes, )"
      R"((\d+\.\d{3}) ms, xxh3 ([0-9a-f]{16})$)");
  std::vector<ReportLine> parsed;
  for (const std::string& line : lines(out)) {
    std::smatch m;
    if (!std::regex_match(line, m, LINE)) {
      ADD_FAILURE() << "not a report line: " << line;
      continue;
    }
    parsed.push_back({m[1], std::stoull(m[2]), m[3], std::stoull(m[4]), std::stoull(m[5]),
                      std::stod(m[6]), m[7]});
  }
  return parsed;
}

// Dropping the time leaves only the deterministic fields, so the reports of two runs can be
// compared line for line.
std::vector<std::string> untimed(const std::string& out) {
  std::vector<std::string> result;
  for (const ReportLine& line : report_lines(out)) {
    result.push_back(fmt::format("{} {} {} {} {} {}", line.call, line.invocation, line.mode,
                                 line.input_bytes, line.output_bytes, line.digest));
  }
  return result;
}

void Tavrun::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "tavrun-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so after this call pattern holds the
  // name of the directory it created.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  sdk_root_ = dir_ / "sdk";
  report_path_ = dir_ / "card-report.json";
  // The bootloader written below goes under this SDK root, which run() passes to tavrun through
  // TREMAL_SDK_ENABLED.
  fs::create_directories(sdk_root_ / "bin" / "tav");
  write_file("r340-init.tavcfg", tav_fixtures::r340_init_image());
  auto bootloader = tav_fixtures::bootloader_elf();
  ASSERT_TRUE(bootloader.has_value()) << bootloader.error();
  write_file("sdk/bin/tav/tile_bootloader_cc_tav21.elf", *bootloader);
  app_ = application(64);
  package_ = write_package("app.tavexe", app_);
}

void Tavrun::TearDown() {
  std::error_code ignored;
  // Removal errors are ignored so cleanup cannot fail a test that has already passed.
  fs::remove_all(dir_, ignored);
}

ProcessResult Tavrun::run(const std::vector<std::string>& args, const RunOptions& options) {
  // The previous run's card report is deleted, so card_report() reflects only this run and returns
  // null if this run wrote none.
  fs::remove(report_path_);
  reattach_test::ProcessRequest request;
  request.program = TAVRUN_PATH;
  request.args = args;
  if (options.time_limit_seconds) {
    request.program = "/usr/bin/timeout";
    // With a time limit, timeout runs tavrun and kills it outright once the limit passes, so a
    // blocked read cannot hang the test.
    request.args = {"--signal=KILL", std::to_string(*options.time_limit_seconds), TAVRUN_PATH};
    request.args.insert(request.args.end(), args.begin(), args.end());
  }
  request.working_directory = dir_.string();
  request.environment = {
      {"TAV_EMULATOR", options.emulator + ",report=" + report_path_.string()},
      {"TREMAL_SDK_ENABLED", sdk_root_.string()},
      {"TAV_LOG", std::nullopt},
      {"TAV_LOG_FORMAT", std::nullopt},
      {"NO_COLOR", "1"},
  };
  // Test-specific variables are applied after the defaults and replace them name by name.
  for (const auto& [name, value] : options.environment) request.environment[name] = value;
  request.standard_input = options.standard_input;
  request.stderr_terminal = options.stderr_terminal;
  // adjust is applied last, so it can override anything set above, such as where standard output
  // goes.
  if (options.adjust) options.adjust(request);
  return reattach_test::run_process(request);
}

nlohmann::json Tavrun::card_report() const {
  std::ifstream in(report_path_);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  // Text that is not valid JSON becomes a discarded value rather than an exception, and
  // expect_released then fails on is_object.
  return nlohmann::json::parse(text.str(), nullptr, false);
}

std::string Tavrun::write_file(const std::string& name, const Bytes& bytes) {
  const fs::path path = dir_ / name;
  // The name is relative to dir_, and the full path is returned so tests can pass it to tavrun as
  // an argument.
  auto written = tav_fixtures::write_file(path, std::as_bytes(std::span(bytes)));
  EXPECT_TRUE(written.has_value()) << written.error();
  return path.string();
}

std::string Tavrun::write_package(const std::string& name, const tav_package::Application& app) {
  const fs::path path = dir_ / name;
  auto written = tav_fixtures::write_package(path, app);
  EXPECT_TRUE(written.has_value()) << written.error();
  return path.string();
}

std::vector<std::string> Tavrun::entries(const fs::path& dir) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so the names are sorted to make ElementsAre
  // comparisons stable.
  std::ranges::sort(names);
  return names;
}

Bytes Tavrun::read_file(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields empty bytes rather than an error.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Released means no open descriptors, no open mappings and no remaining attachments, as recorded
// by the emulated card at the end of the run.
void expect_released(const nlohmann::json& card_report) {
  ASSERT_TRUE(card_report.is_object()) << "no emulated card report";
  EXPECT_EQ(card_report["descriptors_open"], 0);
  EXPECT_EQ(card_report["mappings_open"], 0);
  EXPECT_TRUE(card_report["attachments"].empty()) << card_report["attachments"].dump();
}

int request_count(const nlohmann::json& card_report, const std::string& name) {
  const nlohmann::json& requests = card_report["requests"];
  // A request kind absent from the report counts as zero.
  return requests.contains(name) ? requests[name].get<int>() : 0;
}

}  // namespace tavrun_test
