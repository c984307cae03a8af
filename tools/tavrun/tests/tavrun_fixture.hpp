// The built tavrun tool run as a user runs it, on the emulated card: a
// working directory with the configuration image, an SDK root with the
// bootloader and a package; and what the emulated card is documented to
// answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "tav_package/application.hpp"

namespace tavrun_test {

using reattach_test::ProcessResult;
using Bytes = std::vector<std::uint8_t>;

// The canonical application with `tiles` tiles, carrying the host exchange
// descriptor the emulated card learns its calls from.
tav_package::Application application(std::uint32_t tiles);

// The output the emulated card gives for the `invocation`-th invocation of
// the call `name` with `input`: the documented host output formula.
Bytes predicted_output(const tav_package::Application& app, const std::string& name,
                       const Bytes& input, std::uint32_t invocation);

// The input size of the call `name` (its input slices' host data size).
std::uint64_t input_size(const tav_package::Application& app, const std::string& name);

// Deterministic non-zero bytes, different for each `seed`.
Bytes pattern(std::size_t size, std::uint8_t seed);

std::string hex_digest(const Bytes& bytes);

// One line of the report on standard output, taken apart.
struct ReportLine {
  std::string call;
  std::uint64_t invocation = 0;
  std::string mode;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  double milliseconds = 0;
  std::string digest;
};
// Every line of `out`; a line that is not a report line fails the test.
std::vector<ReportLine> report_lines(const std::string& out);
// The report lines of `out` without their times, which differ from run to
// run: what two runs that did the same work print alike.
std::vector<std::string> untimed(const std::string& out);

using reattach_test::last_line;
using reattach_test::lines;

struct RunOptions {
  // TAV_EMULATOR, with the exit report added.
  std::string emulator = "virtual-clock";
  std::optional<std::string> standard_input;
  bool stderr_terminal = false;
  std::map<std::string, std::optional<std::string>> environment;
  // Killed after this many seconds (exit status 137), for runs that would
  // otherwise never end when the behaviour under test is broken.
  std::optional<int> time_limit_seconds;
  // Changes the request last (signals, standard output).
  std::function<void(reattach_test::ProcessRequest&)> adjust;
};

class Tavrun : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs tavrun in the working directory with `args`.
  ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {});
  // The emulated card's exit report of the last run (null when none).
  nlohmann::json card_report() const;
  // Writes `bytes` to a file of the working directory; returns its path.
  std::string write_file(const std::string& name, const Bytes& bytes);
  // Writes `app` as a package; returns its path.
  std::string write_package(const std::string& name, const tav_package::Application& app);
  // The names of the entries of `dir`, sorted (hidden ones included).
  std::vector<std::string> entries(const std::filesystem::path& dir) const;
  Bytes read_file(const std::filesystem::path& path) const;

  std::filesystem::path dir_;       // working directory
  std::filesystem::path sdk_root_;  // TREMAL_SDK_ENABLED
  std::filesystem::path report_path_;
  std::string package_;  // application(64), written in the working directory
  tav_package::Application app_;
};

// The card was released: nothing open, mapped or attached at exit.
void expect_released(const nlohmann::json& card_report);
// How many times the emulated kernel driver saw `name` ("open", "attach-buffer", ...).
int request_count(const nlohmann::json& card_report, const std::string& name);

}  // namespace tavrun_test
