// tavrun's reports: the JSON document of a run (and of a failed one), and
// the --list of a package's host calls, which touches no device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Adds nothing to Tavrun; the tests use its default 64-tile package.
class Report : public Tavrun {};

nlohmann::json parse(const std::string& text) {
  // With exceptions disabled, invalid or trailing text yields a discarded value instead of
  // throwing. The failure is recorded without stopping the test, whose later lookups then fail on
  // their own.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << "not one JSON document: " << text;
  return document;
}

TEST_F(Report, JsonDocumentHoldsPackageDeviceLoadTimeAndInvocations) {
  const Bytes input = pattern(16, 9);
  write_file("run.in", input);
  const ProcessResult result =
      run({package_, "--json", "--call", "run=run.in", "--call", "initialize", "--repeat", "2"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const nlohmann::json document = parse(result.out);

  const nlohmann::json& package = document["package"];
  EXPECT_EQ(package["path"], package_);
  EXPECT_EQ(package["compiler_version"], app_.compiler_version);
  EXPECT_EQ(package["tiles"], 64);
  EXPECT_EQ(package["batches"], 1);
  EXPECT_EQ(package["host_pages"], 3);
  ASSERT_EQ(package["host_calls"].size(), 3u);
  // host_calls follows the package's order: initialize, run, stream.
  EXPECT_EQ(package["host_calls"][2], (nlohmann::json{{"name", "stream"},
                                                      {"command", 3},
                                                      {"input_bytes", 96},
                                                      {"output_bytes", 96},
                                                      {"phases", 11},
                                                      {"mode", "streaming"}}));
  EXPECT_EQ(document["device"], (nlohmann::json{{"path", "/dev/tav0"}, {"emulated", true}}));
  EXPECT_EQ(document["final_mark"], 23);
  ASSERT_TRUE(document["load_time_ms"].is_number());
  EXPECT_GT(document["load_time_ms"].get<double>(), 0.0);
  // A run that succeeds still carries the "error" key, with a null value.
  EXPECT_TRUE(document["error"].is_null());

  const nlohmann::json& invocations = document["invocations"];
  ASSERT_EQ(invocations.size(), 4u);
  const struct {
    std::string call;
    std::uint32_t invocation;
    Bytes input;
  } expected[] = {
      {"run", 1, input}, {"run", 2, input}, {"initialize", 1, {}}, {"initialize", 2, {}}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Bytes output =
        predicted_output(app_, expected[i].call, expected[i].input, expected[i].invocation);
    EXPECT_EQ(invocations[i]["call"], expected[i].call);
    EXPECT_EQ(invocations[i]["invocation"], expected[i].invocation);
    EXPECT_EQ(invocations[i]["mode"], "whole-call");
    EXPECT_EQ(invocations[i]["input_bytes"], expected[i].input.size());
    EXPECT_EQ(invocations[i]["output_bytes"], output.size());
    EXPECT_TRUE(invocations[i]["time_ms"].is_number());
    EXPECT_EQ(invocations[i]["xxh3"], hex_digest(output));
    // output_file is null because no --output-dir was given.
    EXPECT_TRUE(invocations[i]["output_file"].is_null());
  }
}

TEST_F(Report, JsonDocumentOfAFailedRunCarriesBothFormsOfTheError) {
  // Acknowledgements on 0x3030: the startup's, two of "initialize", then
  // the first of "run", which the card never answers.
  RunOptions options;
  options.emulator = "virtual-clock,stuck-mark=0x3030:1:4";
  const ProcessResult result =
      run({package_, "--json", "--call", "initialize", "--call", "run"}, options);
  EXPECT_EQ(result.exit_status, 1);
  const nlohmann::json document = parse(result.out);
  // Only the finished "initialize" is recorded. The failing "run" appears in the error, not among
  // the invocations.
  ASSERT_EQ(document["invocations"].size(), 1u);
  EXPECT_EQ(document["invocations"][0]["call"], "initialize");
  const nlohmann::json& error = document["error"];
  const std::string display = error["display"];
  EXPECT_THAT(display,
              StartsWith("call \"run\" invocation 1 on /dev/tav0: host call run phase 0/2: "
                         "device timeout: "));
  EXPECT_THAT(error["debug"].get<std::string>(),
              StartsWith("Invoke { call: \"run\", invocation: 1, device: \"/dev/tav0\", source: "
                         "Timeout(\"host call run"));
  // The human-readable form of the error in the JSON is the same text tavrun prints as its last
  // line on standard error.
  EXPECT_EQ(last_line(result.err), "error: " + display);
  // Even a failed invocation must leave no descriptors, mappings or attachments open on the card.
  expect_released(card_report());
}

TEST_F(Report, JsonDocumentOfARunThatEndsBeforeTheLoad) {
  const ProcessResult result = run({package_, "--json", "--config", "absent.tavcfg"});
  EXPECT_EQ(result.exit_status, 1);
  const nlohmann::json document = parse(result.out);
  // The package was already read when the missing configuration image ended the run, so its
  // details are present while load_time_ms stays null.
  EXPECT_EQ(document["package"]["tiles"], 64);
  EXPECT_TRUE(document["load_time_ms"].is_null());
  EXPECT_TRUE(document["invocations"].empty());
  EXPECT_EQ(document["error"]["display"],
            "configuration image absent.tavcfg: No such file or directory (os error 2)");
  EXPECT_EQ(document["error"]["debug"],
            "File { role: \"configuration image\", path: \"absent.tavcfg\", source: Os { code: 2, "
            "kind: NotFound, message: \"No such file or directory\" } }");
}

// The byte 0xff cannot appear in valid UTF-8. The expected path has it replaced by the byte
// sequence on the comparison line below, in both the run report and the --list report.
TEST_F(Report, JsonDocumentShowsAPathThatIsNotUtf8) {
  const std::string odd = (dir_ / "app\xff.tavexe").string();
  std::filesystem::rename(package_, odd);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{odd, "--json", "--call", "run"},
        std::vector<std::string>{odd, "--list", "--json"}}) {
    // The trace reads "--json --call" for the run and "--list --json" for the list.
    SCOPED_TRACE(args[1] + " " + args[2]);
    const ProcessResult result = run(args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const nlohmann::json document = parse(result.out);
    EXPECT_EQ(document["package"]["path"], (dir_ / "app\xef\xbf\xbd.tavexe").string());
  }
}

TEST_F(Report, ListShowsEachCallAndTouchesNoDevice) {
  const ProcessResult result = run({package_, "--list"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // One header row plus one row per host call.
  const std::vector<std::string> table = lines(result.out);
  ASSERT_EQ(table.size(), 4u) << result.out;
  const std::vector<std::vector<std::string>> expected = {
      {"CALL", "INPUT", "OUTPUT", "PHASES", "MODE"},
      {"initialize", "0", "4", "2", "whole-call"},
      {"run", "16", "16", "2", "whole-call"},
      {"stream", "96", "96", "11", "streaming"}};
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::istringstream row(table[i]);
    // Cells are split on whitespace, so the test does not depend on column widths.
    std::vector<std::string> cells{std::istream_iterator<std::string>(row), {}};
    EXPECT_EQ(cells, expected[i]) << table[i];
  }
  const nlohmann::json card = card_report();
  ASSERT_TRUE(card.is_object());
  // No device requests and no register access shows that --list never reached the card, although
  // the emulator still wrote its report.
  EXPECT_TRUE(card["requests"].empty()) << card["requests"].dump();
  EXPECT_EQ(card["register_reads"], 0);
  EXPECT_EQ(card["register_writes"], 0);
}

TEST_F(Report, ListAsJson) {
  const ProcessResult result = run({package_, "--list", "--json"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const nlohmann::json document = parse(result.out);
  EXPECT_TRUE(document["error"].is_null());
  const nlohmann::json& calls = document["package"]["host_calls"];
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["name"], "initialize");
  EXPECT_EQ(calls[0]["input_bytes"], 0);
  EXPECT_EQ(calls[0]["output_bytes"], 4);
  EXPECT_EQ(calls[1]["mode"], "whole-call");
  EXPECT_EQ(calls[2]["mode"], "streaming");
}

// The call name carries an escape sequence. It must be printed as the visible text "\x1b", with no
// raw escape byte reaching standard output.
TEST_F(Report, ListEscapesControlBytesOfCallNames) {
  tav_package::Application app = application(64);
  app.host_exchange.calls[1].name = "r\x1b[2Jun";
  const std::string package = write_package("odd.tavexe", app);
  const ProcessResult result = run({package, "--list"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("r\\x1b[2Jun"));
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tavrun_test
