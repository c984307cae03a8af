// TAV_RECORD and TAV_EMULATOR=replay=REC through the built tavrun: the
// recording changes nothing the user sees, a replay prints the same report
// lines, writes the same outputs and opens the same spans, and tavrec checks
// and shows the recording.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tav_record/environment.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so bytes come back untranslated. A file that cannot be
// opened yields an empty string rather than an error, and the caller's parse or comparison then
// fails instead.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names of the host's complete events in a trace file, in file order.
std::vector<std::string> host_spans(const fs::path& trace) {
  // Parses without exceptions. A missing or malformed trace becomes a discarded value, which is
  // not an object, so the function returns no names.
  const auto json = nlohmann::json::parse(read_text(trace), nullptr, false);
  std::vector<std::string> names;
  if (!json.is_object()) return names;
  std::optional<int> host_pid;
  // The first pass finds the host's process id: a process_name metadata event whose name is not
  // the emulated card's. If there are several such entries, the last one wins. It needs its own
  // pass because metadata may follow the events it names.
  for (const auto& e : json["traceEvents"]) {
    if (e.value("ph", "") == "M" && e.value("name", "") == "process_name" &&
        e["args"].value("name", "") != "TAV card (emulated)") {
      host_pid = e.value("pid", -1);
    }
  }
  // The second pass keeps only complete ("X") events of that pid, in file order. When no host
  // process was found, `host_pid` is empty and nothing is kept.
  for (const auto& e : json["traceEvents"]) {
    if (e.value("ph", "") == "X" && host_pid && e.value("pid", -1) == *host_pid) {
      names.push_back(e.value("name", ""));
    }
  }
  return names;
}

// Log lines without their timestamps.
std::vector<std::string> untimed_log(const std::string& err) {
  std::vector<std::string> result;
  // Drops everything up to and including the first space, the timestamp. A line with no space
  // keeps all of it: npos + 1 wraps to 0.
  for (const std::string& line : lines(err)) result.push_back(line.substr(line.find(' ') + 1));
  return result;
}

// Every file of the output directory with its bytes; the directory is
// emptied for the next run.
std::map<std::string, std::string> take_outputs(const fs::path& dir) {
  // A std::map orders files by name, so two runs' outputs compare equal whatever order the
  // directory iterator gave.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_text(entry.path());
  }
  // Removing and recreating the directory keeps one run's outputs from mixing with the next run's.
  fs::remove_all(dir);
  fs::create_directory(dir);
  return files;
}

class TavrunRecord : public Tavrun {
 protected:
  // A recorded `tavrun --call initialize`: the recording's path.
  fs::path recorded_run() {
    // Tests that call recorded_run read the recording back from this fixed path.
    const fs::path rec = dir_ / "run.tavrec";
    RunOptions options;
    options.environment["TAV_RECORD"] = rec.string();
    // EXPECT, not ASSERT, because ASSERT cannot be used in a function returning a value. A failed
    // run still returns the path, and the caller's later read of it fails.
    EXPECT_EQ(run({package_, "--call", "initialize"}, options).exit_status, 0);
    return rec;
  }
  // Runs the tavrec tool at TAVREC_PATH with these arguments and returns its exit status and
  // outputs.
  static ProcessResult tavrec(std::vector<std::string> args) {
    reattach_test::ProcessRequest request;
    request.program = TAVREC_PATH;
    request.args = std::move(args);
    return reattach_test::run_process(request);
  }
};

// Three runs with the same arguments: plain, recorded and replayed. The plain run's report lines
// and output files are the reference that the other two must match.
TEST_F(TavrunRecord, ReplayGivesTheSameOutputsAndSpans) {
  write_file("run.in", pattern(input_size(app_, "run"), 3));
  const std::vector<std::string> args = {package_, "--call",       "initialize",
                                         "--call", "run=run.in",   "--repeat",
                                         "2",      "--output-dir", "out"};
  const fs::path rec = dir_ / "run.tavrec";
  // The output directory must exist before the first run. take_outputs recreates it empty after
  // each run.
  fs::create_directory(dir_ / "out");

  RunOptions plain_options;
  plain_options.environment["TAV_TRACE"] = (dir_ / "plain.json").string();
  const ProcessResult plain = run(args, plain_options);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  const auto plain_output = take_outputs(dir_ / "out");
  // Two calls, each repeated twice, give four files.
  ASSERT_EQ(plain_output.size(), 4u);  // each call twice

  RunOptions record_options;
  record_options.environment["TAV_RECORD"] = rec.string();
  record_options.environment["TAV_TRACE"] = (dir_ / "recorded.json").string();
  const ProcessResult recorded = run(args, record_options);
  ASSERT_EQ(recorded.exit_status, 0) << recorded.err;
  // Timestamps differ between runs, so only the untimed report lines are compared.
  EXPECT_EQ(untimed(recorded.out), untimed(plain.out));
  EXPECT_EQ(untimed_log(recorded.err), untimed_log(plain.err));
  EXPECT_TRUE(fs::exists(rec));
  // A finished recording leaves no ".partial" file. The killed-run test below shows the recording
  // stays under that name until the run ends.
  EXPECT_FALSE(fs::exists(dir_ / "run.tavrec.partial"));
  EXPECT_EQ(take_outputs(dir_ / "out"), plain_output);

  RunOptions replay_options;
  replay_options.environment["TAV_EMULATOR"] = "replay=" + rec.string();
  replay_options.environment["TAV_TRACE"] = (dir_ / "replayed.json").string();
  const ProcessResult replayed = run(args, replay_options);
  ASSERT_EQ(replayed.exit_status, 0) << replayed.err;
  EXPECT_EQ(untimed(replayed.out), untimed(plain.out));
  // The replay announces itself on stderr. No ERROR line means it never left its recording.
  EXPECT_THAT(replayed.err, testing::HasSubstr("replaying a recording as the TAV card"));
  EXPECT_THAT(replayed.err, testing::Not(testing::HasSubstr("ERROR")));
  EXPECT_EQ(take_outputs(dir_ / "out"), plain_output);
  // The replay's spans are compared with the recorded run's trace. They must be non-empty, so that
  // two unreadable traces, both giving empty lists, cannot pass.
  const auto spans = host_spans(dir_ / "recorded.json");
  EXPECT_FALSE(spans.empty());
  EXPECT_EQ(host_spans(dir_ / "replayed.json"), spans);
}

TEST_F(TavrunRecord, AChangedInputDivergesAtTheFirstDifferentEvent) {
  // Same size, different fill: the recording is made with a.in and the replay is given b.in. The
  // replay should stop at the first differing buffer digest and exit 1.
  write_file("a.in", pattern(input_size(app_, "run"), 3));
  write_file("b.in", pattern(input_size(app_, "run"), 4));
  const fs::path rec = dir_ / "run.tavrec";
  RunOptions record_options;
  record_options.environment["TAV_RECORD"] = rec.string();
  ASSERT_EQ(run({package_, "--call", "run=a.in"}, record_options).exit_status, 0);

  RunOptions replay_options;
  replay_options.environment["TAV_EMULATOR"] = "replay=" + rec.string();
  const ProcessResult replayed = run({package_, "--call", "run=b.in"}, replay_options);
  EXPECT_EQ(replayed.exit_status, 1);
  EXPECT_THAT(replayed.err, testing::ContainsRegex("event [0-9]+: recorded buffer [0-9]+ bytes"));
  EXPECT_THAT(replayed.err, testing::HasSubstr("host showed buffer"));
  // The error the run ends with is the departure, not what the host's wait
  // made of the faulted card.
  EXPECT_THAT(replayed.err, testing::HasSubstr("error: the run left its recording at event "));
  // A device timeout here would mean the divergence was hidden behind the host's wait on the
  // faulted card.
  EXPECT_THAT(replayed.err, testing::Not(testing::HasSubstr("error: device timeout")));
}

TEST_F(TavrunRecord, ARecordingPathThatCannotBeWrittenIsAnErrorBeforeTheCard) {
  fs::create_directory(dir_ / "a-directory");
  // A leftover partial with known bytes, to show that a refusal leaves it as it was.
  write_file("left.tavrec.partial", Bytes{'k', 'e', 'p', 't'});
  struct Case {
    const char* what;
    fs::path path;
    std::string named;  // the path the error names
  };
  // For the leftover case, the error must name "left.tavrec.partial", not the path given in
  // TAV_RECORD.
  const Case cases[] = {
      {"missing directory", dir_ / "missing" / "run.tavrec",
       (dir_ / "missing" / "run.tavrec").string()},
      {"directory", dir_ / "a-directory", (dir_ / "a-directory").string()},
      {"leftover partial", dir_ / "left.tavrec", (dir_ / "left.tavrec.partial").string()},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.environment["TAV_RECORD"] = c.path.string();
    const ProcessResult refused = run({package_, "--call", "initialize"}, options);
    // Exit 2 with nothing on stdout: the refusal comes before any call runs.
    EXPECT_EQ(refused.exit_status, 2) << c.what << ": " << refused.err;
    EXPECT_THAT(refused.err, testing::HasSubstr(c.named)) << c.what;
    EXPECT_EQ(refused.out, "") << c.what;
    const auto report = card_report();
    // The card report is checked only when one exists; when it does, the card must never have been
    // opened.
    if (report.is_object()) {
      EXPECT_EQ(request_count(report, "open"), 0) << c.what;
    }
  }
  // After every case, the directory, the partial's bytes and the absence of a final recording are
  // all unchanged.
  EXPECT_TRUE(fs::is_directory(dir_ / "a-directory"));
  EXPECT_EQ(read_file(dir_ / "left.tavrec.partial"), (Bytes{'k', 'e', 'p', 't'}));
  EXPECT_FALSE(fs::exists(dir_ / "left.tavrec"));
}

TEST_F(TavrunRecord, ARunKilledInAHungWaitLeavesTheLoadAndTheSessionUpToTheHang) {
  const fs::path rec = dir_ / "hung.tavrec";
  RunOptions options;
  // Real time: the host waits out its 10 s limit for a mark never answered,
  // and is killed with SIGKILL long before.
  options.emulator = "stuck-mark=0x3030";
  options.environment["TAV_RECORD"] = rec.string();
  options.time_limit_seconds = 3;
  const ProcessResult killed = run({package_, "--call", "initialize"}, options);
  // timeout(1) kills the group, itself included.
  ASSERT_TRUE(killed.exit_status == 128 + SIGKILL || killed.term_signal == SIGKILL)
      << killed.exit_status << " " << killed.err;
  // A killed run leaves no final recording, only the partial one.
  EXPECT_FALSE(fs::exists(rec));
  const fs::path partial = rec.string() + ".partial";
  ASSERT_TRUE(fs::exists(partial));

  auto recording = tav_record::read_recording_file(partial.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_EQ(recording->ending.kind, tav_record::Ending::Kind::cut) << recording->ending.describe();
  // The last thing on disk is the host waiting on 0x3030 for the card: a
  // poll among the last few events, ended by the kill at most 100 ms in.
  const auto& events = recording->events;
  // Searches backwards for the last poll. A distance of at most 3 from the end puts it among the
  // last four events.
  const auto last = std::find_if(events.rbegin(), events.rend(), [](const auto& e) {
    return std::holds_alternative<tav_record::PollEvent>(e);
  });
  ASSERT_NE(last, events.rend());
  EXPECT_LE(last - events.rbegin(), 3);
  const auto& poll = std::get<tav_record::PollEvent>(*last);
  EXPECT_EQ(poll.offset, 0x3030u);
  // More than one cycle shows the wait looped and was stored as one event.
  EXPECT_GT(poll.count, 1u);
  // It waited (in real time) for most of the 3 s before the kill.
  ASSERT_TRUE(recording->ending.first_now_ns && recording->ending.last_now_ns);
  // 1.5 s in nanoseconds: the clock readings span more than half of the 3 s limit.
  EXPECT_GT(*recording->ending.last_now_ns - *recording->ending.first_now_ns, 1'500'000'000);

  const ProcessResult shown = tavrec({"show", partial.string(), "--json"});
  const auto json = nlohmann::json::parse(shown.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << shown.out << shown.err;
  std::vector<std::string> parts;
  for (const auto& part : json["parts"]) parts.push_back(part["name"]);
  // A superset, because a cut run has no teardown part; load and session must both be there.
  EXPECT_THAT(parts, testing::IsSupersetOf({"load", "session"})) << shown.out;
}

TEST_F(TavrunRecord, ReplayOfAnotherPackageIsRefusedNamingBothDigests) {
  const fs::path rec = recorded_run();
  const std::string other = write_package("other.tavexe", application(32));
  const auto recorded = tav_record::package_file_digest(package_);
  const auto given = tav_record::package_file_digest(other);
  ASSERT_TRUE(recorded && given);
  // Equal digests would make the refusal check below prove nothing.
  ASSERT_NE(*recorded, *given);
  RunOptions options;
  options.environment["TAV_EMULATOR"] = "replay=" + rec.string();
  const ProcessResult refused = run({other, "--call", "initialize"}, options);
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  // Each digest is printed as 16 zero-padded hex digits; for example, 0x1a shows as
  // 000000000000001a.
  EXPECT_THAT(refused.err, testing::HasSubstr(fmt::format("{:016x}", *recorded)));
  EXPECT_THAT(refused.err, testing::HasSubstr(fmt::format("{:016x}", *given)));
  // The refusal comes before the card is waited on, so no timeout appears.
  EXPECT_THAT(refused.err, testing::Not(testing::HasSubstr("timeout")));
  EXPECT_EQ(refused.out, "");
  // The recorded package itself still replays.
  const ProcessResult replayed = run({package_, "--call", "initialize"}, options);
  EXPECT_EQ(replayed.exit_status, 0) << replayed.err;
}

TEST_F(TavrunRecord, TheRecordingIsCompleteAndItsHeaderNamesThePackage) {
  const fs::path rec = recorded_run();
  auto recording = tav_record::read_recording_file(rec.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_TRUE(recording->ending.complete()) << recording->ending.describe();
  // The header's digest is compared with the digest of the file the run used.
  EXPECT_EQ(recording->header.package_digest, tav_record::package_file_digest(package_));
  EXPECT_FALSE(fs::exists(rec.string() + ".partial"));
}

TEST_F(TavrunRecord, TavrecShowsTheLoadBatchesAndSessionPhases) {
  const fs::path rec = recorded_run();
  const ProcessResult shown =
      tavrec({"show", rec.string(), "--json", "--trace", (dir_ / "rec.json").string()});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  const auto json = nlohmann::json::parse(shown.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << shown.out;
  std::vector<std::string> parts;
  for (const auto& part : json["parts"]) parts.push_back(part["name"]);
  // The top-level parts come in this order, so index 2 below is the load and index 3 is the
  // session.
  EXPECT_THAT(parts, testing::ElementsAre("bring-up", "replay and bootloader", "load", "session",
                                          "teardown"));
  EXPECT_EQ(json["parts"][2]["parts"][0]["name"], "batch 0");
  const auto& load = json["parts"][2]["parts"];
  ASSERT_GE(load.size(), 3u);
  // The load ends with a sentinel part followed by a final mark part.
  EXPECT_EQ(load[load.size() - 2]["name"], "sentinel");
  EXPECT_EQ(load[load.size() - 1]["name"], "final mark 23");
  // Batch 0's shown bytes are a whole multiple of 1024.
  EXPECT_EQ(json["parts"][2]["parts"][0]["shown_bytes"].get<std::uint64_t>() % 1024, 0u);
  EXPECT_GT(json["parts"][3]["card_written_bytes"].get<std::uint64_t>(), 0u);
  // With --trace, tavrec also writes a trace in which each part appears as a host span.
  EXPECT_THAT(host_spans(dir_ / "rec.json"), testing::Contains("batch 0"));

  // With the run's package, the session's acknowledgements group into
  // invocations by the command word the card read.
  const ProcessResult grouped = tavrec({"show", rec.string(), "--json", "--package", package_});
  ASSERT_EQ(grouped.exit_status, 0) << grouped.err;
  const auto session = nlohmann::json::parse(grouped.out, nullptr, false)["parts"][3];
  std::vector<std::string> steps;
  // Each session part becomes one string: its name, then its phases' names, joined by " / ".
  for (const auto& part : session["parts"]) {
    std::string step = part["name"];
    // A part without phases, such as "start", gives an empty array here and keeps just its name.
    for (const auto& phase : part.value("parts", nlohmann::json::array())) {
      step += " / " + phase["name"].get<std::string>();
    }
    steps.push_back(step);
  }
  EXPECT_THAT(steps, testing::ElementsAre("start", "invoke initialize #1 / phase 0 / phase 1"))
      << grouped.out;

  // A config file given as the package is refused with exit 2: it is not the recorded run's
  // package. The same file given as a recording is refused as not a recording.
  const ProcessResult other =
      tavrec({"show", rec.string(), "--package", (dir_ / "r340-init.tavcfg").string()});
  EXPECT_EQ(other.exit_status, 2);
  EXPECT_THAT(other.err, testing::HasSubstr("is not the recorded run's package"));

  const ProcessResult refused = tavrec({"show", (dir_ / "r340-init.tavcfg").string()});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_THAT(refused.err, testing::HasSubstr("not a recording"));
}

TEST_F(TavrunRecord, TavrecChecksARunCleanAndNamesTheFirstBrokenRule) {
  const fs::path rec = recorded_run();
  const ProcessResult clean = tavrec({"check", rec.string()});
  EXPECT_EQ(clean.exit_status, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.out, testing::StartsWith("clean: "));
  // The clean report counts the acknowledgements judged, so at least one must have been judged.
  EXPECT_THAT(clean.out, testing::ContainsRegex("acknowledgement +[1-9]"));

  // The same run with its first acknowledgement written as 2.
  auto recording = tav_record::read_recording_file(rec.string());
  ASSERT_TRUE(recording.has_value()) << recording.error();
  std::size_t altered = 0;
  // Changes the first store of 1 to 0x3030 into a store of 2 and keeps its position. `altered`
  // staying 0 means none was found, which the ASSERT below rejects.
  for (std::size_t i = 0; i < recording->events.size() && altered == 0; ++i) {
    auto* write = std::get_if<tav_record::WriteEvent>(&recording->events[i]);
    if (write != nullptr && write->offset == 0x3030 && write->value == 1) {
      write->value = 2;
      altered = i;
    }
  }
  ASSERT_NE(altered, 0u);
  // Re-encodes the header with the altered events, giving a recording the checker must reject with
  // exit 1.
  const auto bytes = tav_record::encode(recording->header, recording->events);
  const fs::path broken = dir_ / "broken.tavrec";
  write_file("broken.tavrec", Bytes(bytes.begin(), bytes.end()));
  const ProcessResult caught = tavrec({"check", broken.string()});
  EXPECT_EQ(caught.exit_status, 1) << caught.out << caught.err;
  EXPECT_THAT(caught.out,
              testing::HasSubstr("broken: rule acknowledgement: acknowledgement 0x2 on 0x3030; "
                                 "acknowledgements are 1"));
  EXPECT_THAT(caught.out,
              testing::HasSubstr(fmt::format("at event {} (store 0x3030 = 2)", altered)));
  // The report also lists events before the altered one; here it must include the event just
  // before it.
  EXPECT_THAT(caught.out, testing::HasSubstr(fmt::format("event {}: ", altered - 1)));
  // The events before it come with the card's answers: the startup's wait
  // saw 0x3030 read as 0 before the pages were attached.
  EXPECT_THAT(caught.out, testing::ContainsRegex("event [0-9]+: read 0x3030: 0x0\n"));

  // A missing file is exit 2, distinct from exit 1 for a broken rule.
  EXPECT_EQ(tavrec({"check", (dir_ / "missing.tavrec").string()}).exit_status, 2);

  // Standard output that cannot take the report is an error, not a quiet loss.
  reattach_test::ProcessRequest full;
  // Runs through sh so that stdout goes to /dev/full, where every write fails. $0 is tavrec and $1
  // is the recording.
  full.program = "/bin/sh";
  full.args = {"-c", "exec \"$0\" check \"$1\" > /dev/full", TAVREC_PATH, rec.string()};
  const ProcessResult unwritten = reattach_test::run_process(full);
  EXPECT_EQ(unwritten.exit_status, 2);
  EXPECT_THAT(unwritten.err, testing::HasSubstr("tavrec: cannot write to standard output"));
}

}  // namespace
}  // namespace tavrun_test
