// tavrun on emulated cards: every way of naming the one card runs as a run
// always did; several cards run at once, each keeping its own outputs,
// recording and result, one faulted card failing alone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <set>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

class EmulatedCards : public Tavrun {};

// The plain run is the baseline: with no device option it must succeed and print four report
// lines, and each case below must print the same lines once both sides go through untimed, so only
// the choice of card differs.
TEST_F(EmulatedCards, EveryNameOfTheOneCardRunsAsTheDefaultDoes) {
  const std::vector<std::string> calls = {"--call", "initialize", "--call", "run", "--repeat", "2"};
  std::vector<std::string> args = {package_};
  args.insert(args.end(), calls.begin(), calls.end());
  const ProcessResult plain = run(args);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  ASSERT_EQ(untimed(plain.out).size(), 4u);
  // Each case pairs the --device arguments with a TAV_VISIBLE_DEVICES value, where nullopt leaves
  // the variable unset; the last two cases reach the one card through the visible list, once by
  // identity with no --device and once by index 0 on both sides.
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
    // The shared arguments are copied per case so that one case's --device options never carry
    // into the next.
    std::vector<std::string> with = args;
    with.insert(with.end(), c.devices.begin(), c.devices.end());
    RunOptions options;
    options.environment["TAV_VISIBLE_DEVICES"] = c.visible;
    const ProcessResult result = run(with, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(untimed(result.out), untimed(plain.out));
    // Even a passing run must leave the card released, so each case checks the card report, not
    // just the output.
    expect_released(card_report());
  }
}

// A card that cannot be selected is a usage error (status 2) found before any open: index beyond
// the visible count, an unknown identity, one card named twice by index and by node, a
// visible-list entry that names nothing or repeats a card, and an empty list, which differs from
// an unset one.
TEST_F(EmulatedCards, SelectionErrorsOpenNoCard) {
  const struct {
    std::vector<std::string> devices;
    std::optional<std::string> visible;
    std::string message;
  } cases[] = {
      {{"--device", "1"}, std::nullopt, "device \"1\" names no visible card (1 visible)"},
      {{"--device", "emulated-01"}, std::nullopt, "device \"emulated-01\" names no visible card"},
      {{"--device", "0", "--device", "/dev/tav0"},
       std::nullopt,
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
    // Only the start and a fragment of the message are fixed, so the tool may add detail, such as
    // the visible count, around the named value.
    EXPECT_THAT(last_line(result.err), testing::HasSubstr(c.message));
    EXPECT_EQ(request_count(card_report(), "open"), 0);
  }
}

// A report line of a run on several cards, taken apart: its card and the
// line as one card's run prints it.
struct CardLine {
  // The card index, parsed from the digits after "card ".
  std::size_t card = 0;
  // Everything after "card N: ", as the one-card run would print it.
  std::string rest;
};
// Lines that do not match are dropped: a result line such as "card 0 (emulated-00, /dev/tav0):
// passed" has " (" after the digits, so only invocation lines come back, e.g. "card 2: run 1: ..."
// gives {2, "run 1: ..."}.
std::vector<CardLine> card_lines(const std::string& out) {
  static const std::regex LINE(R"(^card (\d+): (.*)$)");
  std::vector<CardLine> parsed;
  for (const std::string& line : lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, LINE)) parsed.push_back({std::stoul(m[1]), m[2]});
  }
  return parsed;
}

// Runs the recording tool's binary with `args` and returns its exit status and both output
// streams.
ProcessResult tavrec(const std::vector<std::string>& args) {
  reattach_test::ProcessRequest request;
  request.program = TAVREC_PATH;
  request.args = args;
  return reattach_test::run_process(request);
}

// Three cards run at once from one standard input; card 1 is stuck at session start, so the run
// exits 1 while cards 0 and 2 pass, each with its own outputs, its own recording and its own spans
// in one shared trace.
TEST_F(EmulatedCards, OneFaultedCardOfThreeFailsAloneAndEachKeepsItsOwnOutputsAndRecording) {
  const Bytes input = pattern(input_size(app_, "run"), 3);
  RunOptions options;
  // Card 1 never answers the session's startup on 0x3030.
  options.emulator = "virtual-clock,cards=3,1:stuck-mark=0x3030";
  // One input, from standard input, read once for every card.
  options.standard_input = std::string(input.begin(), input.end());
  // One recording path is given, but the checks below expect no file at it and one file per card
  // with the card's index appended.
  options.environment["TAV_RECORD"] = (dir_ / "run.tavrec").string();
  options.environment["TAV_TRACE"] = (dir_ / "trace.json").string();
  options.time_limit_seconds = 120;
  const ProcessResult result =
      run({package_, "--device", "all", "--call", "run=-", "--repeat", "2", "--output-dir", "out"},
          options);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(last_line(result.err), "error: 1 of 3 cards failed: card 1 (emulated-01, /dev/tav1)");

  // Every line whole: each is a card's invocation or its result.
  std::map<std::size_t, std::vector<std::string>> invocations;
  std::map<std::size_t, std::string> results;
  // Result lines never match card_lines, so every line seen here must be an invocation of "run";
  // anything else fails the test.
  for (const CardLine& line : card_lines(result.out)) {
    if (line.rest.starts_with("run ")) {
      invocations[line.card].push_back(line.rest);
    } else {
      ADD_FAILURE() << "not a card's line: card " << line.card << ": " << line.rest;
    }
  }
  // Result lines carry identity and node: each must agree with the index, e.g. card 1 is
  // emulated-01 on /dev/tav1; the single-digit pattern is enough for three cards.
  for (const std::string& line : lines(result.out)) {
    std::smatch m;
    static const std::regex RESULT(R"(^card (\d) \((emulated-0\d), (/dev/tav\d)\): (.*)$)");
    if (!std::regex_match(line, m, RESULT)) continue;
    EXPECT_EQ(m[2].str(), fmt::format("emulated-0{}", m[1].str()));
    EXPECT_EQ(m[3].str(), fmt::format("/dev/tav{}", m[1].str()));
    results[std::stoul(m[1])] = m[4];
  }
  // 4 + 3: two invocation lines from each of the two cards that passed, plus one result line per
  // card; the failed card never got past session start, so it has no invocation line.
  EXPECT_EQ(lines(result.out).size(), 4u + 3u) << result.out;
  EXPECT_EQ(results[0], "passed");
  EXPECT_EQ(results[2], "passed");
  EXPECT_THAT(results[1], StartsWith("failed: session start on /dev/tav1: device timeout: "
                                     "HSP register 0x3030: "));
  // For each passing card, invocation k (1-based) is kept as out/<index>/run.<k>.bin and equals
  // the predicted output, and its report line starts with the call, mode, input size and output
  // size, the rest left unchecked.
  for (const std::size_t card : {0u, 2u}) {
    SCOPED_TRACE(card);
    std::vector<std::string> expected;
    for (std::uint32_t k = 1; k <= 2; ++k) {
      const Bytes output = predicted_output(app_, "run", input, k);
      EXPECT_EQ(read_file(dir_ / "out" / std::to_string(card) / fmt::format("run.{}.bin", k)),
                output);
      expected.push_back(
          fmt::format("run {}: whole-call, 16 input bytes, {} output bytes, ", k, output.size()));
    }
    ASSERT_EQ(invocations[card].size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_THAT(invocations[card][k], StartsWith(expected[k]));
  }
  // Every card's directory is made before any card is opened, so the failed card's directory
  // exists and stays empty.
  EXPECT_THAT(entries(dir_ / "out"), ElementsAre("0", "1", "2"));
  EXPECT_THAT(entries(dir_ / "out" / "1"), IsEmpty());

  // One recording per card, each whole and holding only its own card.
  EXPECT_FALSE(fs::exists(dir_ / "run.tavrec"));
  // Each recording must name only its own node, e.g. run.tavrec.1 contains /dev/tav1 and neither
  // other node, and must pass the recording tool's check.
  for (const std::size_t card : {0u, 1u, 2u}) {
    SCOPED_TRACE(card);
    const std::string recording = (dir_ / fmt::format("run.tavrec.{}", card)).string();
    ASSERT_TRUE(fs::exists(recording));
    const Bytes bytes = read_file(recording);
    const std::string text(bytes.begin(), bytes.end());
    for (const std::size_t other : {0u, 1u, 2u}) {
      EXPECT_EQ(text.find(fmt::format("/dev/tav{}", other)) != std::string::npos, other == card);
    }
    const ProcessResult checked = tavrec({"check", recording});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  }

  // One trace, still valid, with the spans of every card's thread.
  const Bytes trace_bytes = read_file(dir_ / "trace.json");
  // Parsing without exceptions turns a cut-off trace into a discarded value, which the next
  // assertion reports instead of throwing.
  const auto trace = nlohmann::json::parse(trace_bytes.begin(), trace_bytes.end(), nullptr, false);
  ASSERT_TRUE(trace.is_object()) << "not a whole trace";
  // Each card opened on a thread of its own; the two that passed invoked
  // twice each.
  std::set<std::pair<int, int>> opening_threads;
  int invocations_traced = 0;
  for (const auto& e : trace["traceEvents"]) {
    if (e.value("ph", "") != "X") continue;
    if (e.value("name", "") == "open device") {
      opening_threads.insert({e.value("pid", -1), e.value("tid", -1)});
    }
    if (e.value("name", "") == "invoke") ++invocations_traced;
  }
  EXPECT_EQ(opening_threads.size(), 3u);
  EXPECT_EQ(invocations_traced, 4);
}

// With --json the cards come in the order named: "index" is the card's place in the visible list
// and "identity" and "node" carry its own number, e.g. with TAV_VISIBLE_DEVICES=emulated-02,0
// index 0 is emulated-02 and index 1 is emulated-00.
TEST_F(EmulatedCards, SeveralCardsInJsonInTheOrderNamedWithTheirIndices) {
  struct Expected {
    std::size_t index;
    std::size_t card;  // its identity's and node's number
  };
  const struct {
    std::string emulator;
    std::vector<std::string> devices;
    std::optional<std::string> visible;
    std::vector<Expected> expected;
  } cases[] = {
      {"virtual-clock,cards=2", {"--device", "1", "--device", "0"}, std::nullopt, {{1, 1}, {0, 0}}},
      // A list renumbers the cards in its own order.
      {"virtual-clock,cards=3", {"--device", "all"}, "emulated-02,0", {{0, 2}, {1, 0}}},
      {"virtual-clock,cards=3",
       {"--device", "1", "--device", "/dev/tav2"},
       "2,1",
       {{1, 1}, {0, 2}}},
  };
  // No input is named in these runs, so the expected digest is that of "run" on 16 zero bytes,
  // invoked once.
  const Bytes output = predicted_output(app_, "run", Bytes(16, 0), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.devices) + " visible " +
                 testing::PrintToString(c.visible));
    RunOptions options;
    options.emulator = c.emulator;
    options.environment["TAV_VISIBLE_DEVICES"] = c.visible;
    std::vector<std::string> args = {package_, "--call", "run", "--json"};
    args.insert(args.end(), c.devices.begin(), c.devices.end());
    const ProcessResult result = run(args, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto document = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << result.out;
    EXPECT_TRUE(document["error"].is_null());
    ASSERT_EQ(document["cards"].size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const auto& card = document["cards"][i];
      EXPECT_EQ(card["index"], c.expected[i].index);
      EXPECT_EQ(card["identity"], fmt::format("emulated-0{}", c.expected[i].card));
      EXPECT_EQ(card["node"], fmt::format("/dev/tav{}", c.expected[i].card));
      EXPECT_EQ(card["emulated"], true);
      EXPECT_EQ(card["status"], "passed");
      EXPECT_TRUE(card["load_time_ms"].is_number());
      ASSERT_EQ(card["invocations"].size(), 1u);
      EXPECT_EQ(card["invocations"][0]["xxh3"], hex_digest(output));
      EXPECT_TRUE(card["error"].is_null());
    }
  }
}

// Both cards wait forever on a stuck mark, so only the interrupt ends the run: each card reports
// "stopped", in no fixed order since they run at once, and the exit status is 130, the usual 128
// plus SIGINT.
TEST_F(EmulatedCards, AnInterruptStopsEveryCard) {
  RunOptions options;
  // Both cards wait on a mark that never comes, on the real clock: only the
  // stop ends the run soon.
  options.emulator = "cards=2,stuck-mark=0x3030";
  options.time_limit_seconds = 60;
  // The adjust hook asks the process runner for a SIGINT with a 500 ms delay, time for both cards
  // to be waiting.
  options.adjust = [](reattach_test::ProcessRequest& request) {
    request.signals = {{SIGINT, "", std::chrono::milliseconds(500)}};
  };
  const ProcessResult result = run({package_, "--device", "all", "--call", "run"}, options);
  EXPECT_EQ(result.exit_status, 130) << result.err;
  EXPECT_THAT(lines(result.out),
              testing::UnorderedElementsAre("card 0 (emulated-00, /dev/tav0): stopped",
                                            "card 1 (emulated-01, /dev/tav1): stopped"));
  EXPECT_EQ(last_line(result.err), "tavrun: interrupted by SIGINT");
}

}  // namespace
}  // namespace tavrun_test
