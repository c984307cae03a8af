// tavrec as a user runs it on recordings that are whole, cut, damaged or
// hostile, and on a FIFO nobody writes: what it says and how it exits.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.hpp"
#include "tav_record/recorder.hpp"

namespace tavrec_test {
namespace {

namespace fs = std::filesystem;
using reattach_test::ProcessResult;
using tav_record::Event;
using testing::HasSubstr;



// A run that opens the card, reads a register `reads` times while the
// clock runs, and releases it: clean by the card's rules, over many small
// chunks so that a cut or a damaged byte falls inside one.
std::vector<Event> run_events(int reads) {
  // Open and map, then for each read a clock reading of 5,000,000 + i ns and a read of 0x2000
  // giving i, then unmap and close: reads = 200 gives 404 events.
  std::vector<Event> events{
      tav_record::OpenEvent{"/dev/tav0", 2, 3, 0},
      tav_record::MapEvent{3, 0x80000, true, 0},
  };
  for (int i = 0; i < reads; ++i) {
    events.push_back(tav_record::NowEvent{5'000'000 + i});
    events.push_back(tav_record::ReadEvent{0x2000, static_cast<std::uint32_t>(i)});
  }
  events.push_back(tav_record::UnmapEvent{0x80000, 0, 0});
  events.push_back(tav_record::CloseEvent{3, 0, 0});
  return events;
}

class Tavrec : public testing::Test {
 protected:
  // Each test gets a directory named by pid and test name, so concurrent runs and tests use
  // separate files; it is cleared first in case an earlier run left it behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("tavrec-test-{}-{}", ::getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Runs the built tavrec at TAVREC_PATH and returns its exit status and output.
  static ProcessResult tavrec(std::vector<std::string> args) {
    reattach_test::ProcessRequest request;
    request.program = TAVREC_PATH;
    request.args = std::move(args);
    return reattach_test::run_process(request);
  }

  fs::path dir_;
};

TEST_F(Tavrec, ACutOrDamagedRecordingIsNeverCalledWhole) {
  tav_record::Header header;
  header.runtime_version = "test";
  const auto whole = tav_record::encode(header, run_events(200), 16);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int status;
    std::string says;
  };
  // The first 70% of the bytes, by integer division: 1,000 bytes would keep 700.
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() * 7 / 10);
  std::vector<std::uint8_t> damaged = whole;
  // One bit of the middle byte is flipped.
  damaged[whole.size() / 2] ^= 0x40;
  // Whole exits 0; cut and damaged both exit 3, and check, show and show --json must each agree on
  // the status.
  const Case cases[] = {
      {"whole", whole, 0, ""},
      {"cut at 70%", cut, 3, "cut"},
      {"one byte changed in the middle", damaged, 3, "damaged at byte "},
  };
  for (const Case& c : cases) {
    const fs::path path = write("run.tavrec", c.bytes);
    const ProcessResult checked = tavrec({"check", path.string()});
    EXPECT_EQ(checked.exit_status, c.status) << c.what << "\n" << checked.out << checked.err;
    const ProcessResult shown = tavrec({"show", path.string()});
    EXPECT_EQ(shown.exit_status, c.status) << c.what << "\n" << shown.out << shown.err;
    const ProcessResult json = tavrec({"show", "--json", path.string()});
    EXPECT_EQ(json.exit_status, c.status) << c.what << "\n" << json.err;
    const auto document = nlohmann::json::parse(json.out, nullptr, false);
    // Even a cut or damaged recording gives one JSON object, with its ending describing what went
    // wrong.
    ASSERT_TRUE(document.is_object()) << c.what << "\n" << json.out;
    if (c.status == 0) {
      EXPECT_THAT(checked.out, testing::StartsWith("clean: ")) << c.what;
      EXPECT_EQ(document["ending"]["kind"], "complete") << c.what;
      continue;
    }
    EXPECT_THAT(checked.out, HasSubstr(c.says)) << c.what;
    EXPECT_THAT(checked.out, testing::Not(HasSubstr("clean"))) << c.what;
    EXPECT_THAT(shown.out, HasSubstr(c.says)) << c.what;
    EXPECT_THAT(document["ending"]["description"].get<std::string>(), HasSubstr(c.says)) << c.what;
  }
}

TEST_F(Tavrec, ShowsAHostileHeaderWithoutItsControlBytes) {
  tav_record::Header header;
  header.runtime_version = "1.0\x1b]0;owned\x07";
  header.device_node = "/dev/tav0\x1b[2J\x9b";
  // Control bytes in the header may reach the terminal only escaped, and the run's parts, teardown
  // included, must still be shown.
  const fs::path path = write("hostile.tavrec", tav_record::encode(header, run_events(3)));
  const ProcessResult shown = tavrec({"show", path.string()});
  EXPECT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("1.0\\x1b]0;owned\\x07"));
  EXPECT_THAT(shown.out, HasSubstr("teardown"));
}

TEST_F(Tavrec, RefusesPathsItCannotUseNamingThem) {
  tav_record::Header header;
  const fs::path rec = write("run.tavrec", tav_record::encode(header, run_events(3)));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  };
  // /dev/zero never ends, so reading it as a package stops at a size limit; the directories and
  // the missing parent are each refused by their path.
  const Case cases[] = {
      {"a package that never ends", {"show", rec.string(), "--package", "/dev/zero"},
       "/dev/zero: more than "},
      {"a package that is a directory", {"show", rec.string(), "--package", dir_.string()},
       dir_.string() + ": Is a directory"},
      {"a recording that is a directory", {"check", dir_.string()}, dir_.string() + ": "},
      {"a trace that is a directory", {"show", rec.string(), "--trace", dir_.string()},
       dir_.string() + ": "},
      {"a trace whose directory is missing",
       {"show", rec.string(), "--trace", (dir_ / "missing" / "t.json").string()},
       (dir_ / "missing").string()},
  };
  for (const Case& c : cases) {
    const ProcessResult result = tavrec(c.args);
    // Status 2 for paths that cannot be used, with the path named on stderr.
    EXPECT_EQ(result.exit_status, 2) << c.what << "\n" << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.says)) << c.what;
    // Refused before any work: nothing shown.
    EXPECT_EQ(result.out, "") << c.what;
  }
}

TEST_F(Tavrec, CheckOfAFifoNobodyWritesEndsOnCtrlC) {
  const fs::path fifo = dir_ / "fifo.tavrec";
  // Opening a FIFO for reading blocks until a writer opens it, so check waits until the SIGINT
  // that the request sends.
  if (::mkfifo(fifo.c_str(), 0600) != 0) GTEST_SKIP() << "cannot make a FIFO here";
  reattach_test::ProcessRequest request;
  request.program = TAVREC_PATH;
  request.args = {"check", fifo.string()};
  request.signals = {{SIGINT, "", std::chrono::milliseconds(300)}};
  const ProcessResult result = reattach_test::run_process(request);
  // 130 is 128 + 2, SIGINT's number.
  EXPECT_EQ(result.exit_status, 130) << result.out << result.err;
}

TEST_F(Tavrec, HelpListsEveryExitStatusAndTheEnvironment) {
  const ProcessResult help = tavrec({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  // Two spaces lead each small status; 130 is 128 + SIGINT's 2, and 141 is 128 + SIGPIPE's 13.
  for (const char* status : {"  0 ", "  1 ", "  2 ", "  3 ", "128+N", "130", "141"}) {
    EXPECT_THAT(help.out, HasSubstr(status));
  }
  for (const char* variable : {"TAV_RECORD", "TAV_EMULATOR"}) {
    EXPECT_THAT(help.out, HasSubstr(variable));
  }
}

}  // namespace
}  // namespace tavrec_test
