// Runs that fail: each ends with exit status 1 and "error: " with a message
// that names what failed, leaves no partial output file behind, and
// releases the card (nothing open, mapped or attached).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tav_fixtures/bootloader_elf.hpp"
#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// The fixture makes an empty "out" directory before each test, so every case can check nothing was
// written there and some cases can use it as a directory where a file is expected.
class Failures : public Tavrun {
 protected:
  void SetUp() override {
    Tavrun::SetUp();
    fs::create_directory(dir_ / "out");
  }
};

// A failing run and what it must say. `{dir}` in `message` stands for the
// working directory.
struct FailureCase {
  // Used only in SCOPED_TRACE to tell the cases apart.
  std::string name{};
  // Optional set-up run before the tool, such as writing a bad input; empty means nothing to
  // prepare.
  std::function<void()> prepare{};
  std::vector<std::string> args{};  // after the package, which `package` replaces when set
  // The last line of standard error; only its start when it ends in ": ".
  std::string message{};
  // Set for failures that happen after the card is opened; those cases skip the check that no
  // buffer was attached.
  bool card_opened = false;
  // When set, replaces the fixture's package as the first argument.
  std::optional<std::string> package{};
  RunOptions options{};
};

// Replaces every "{dir}", five characters long, with the working directory, e.g.
// "{dir}/app.tavexe" becomes the package's full path; each search starts again from the beginning
// of the text.
std::string expand(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

// Every case must exit 1 with empty standard output, leave "out" empty and release the card; the
// cases cover bad inputs, package, configuration image, bootloader, output directory and device,
// plus a refused transport.
TEST_F(Failures, EachStopsTheRunWithItsMessage) {
  // Seventeen bytes is one more than the 16 "run" expects, so the tool must find out that standard
  // input holds more without keeping it all.
  RunOptions stdin_17;
  stdin_17.standard_input = std::string(17, 'x');
  // Unsetting TREMAL_SDK_ENABLED leaves no default bootloader; empty_sdk points it at a directory
  // that holds none.
  RunOptions no_sdk;
  no_sdk.environment["TREMAL_SDK_ENABLED"] = std::nullopt;
  RunOptions empty_sdk;
  empty_sdk.environment["TREMAL_SDK_ENABLED"] = (dir_ / "empty-sdk").string();
  RunOptions refused_attach;
  refused_attach.emulator = "virtual-clock,fail=attach-buffer:1:ENOMEM";
  RunOptions refused_open;
  refused_open.emulator = "virtual-clock,fail=open:1:EACCES";

  const FailureCase cases[] = {
      {.name = "input file too short",
       .prepare = [this] { write_file("short.in", Bytes(15, 1)); },
       .args = {"--call", "run=short.in"},
       .message = "error: call \"run\" expects 16 bytes of input, but short.in holds 15"},
      {.name = "input from standard input too long",
       .args = {"--call", "run=-"},
       .message = "error: call \"run\" expects 16 bytes of input, but standard input holds more",
       .options = stdin_17},
      {.name = "input for a call without inputs",
       .prepare = [this] { write_file("one.in", Bytes(1, 1)); },
       .args = {"--call", "initialize=one.in"},
       .message = "error: call \"initialize\" expects 0 bytes of input, but one.in holds 1"},
      {.name = "input file absent",
       .args = {"--call", "run=absent.in"},
       .message = "error: input absent.in: No such file or directory (os error 2)"},
      {.name = "input is a directory",
       .args = {"--call", "run=out"},
       .message = "error: input out: Is a directory (os error 21)"},
      {.name = "package absent",
       .message = "error: package absent.tavexe: No such file or directory (os error 2)",
       .package = "absent.tavexe"},
      {.name = "package is a directory",
       .message = "error: package out: Is a directory (os error 21)",
       .package = "out"},
      {.name = "package is not a package",
       .prepare = [this] { write_file("junk.tavexe", Bytes(64, 0xEE)); },
       .message = "error: package junk.tavexe: not a TAV package: Cap'n Proto error: message has "
                  "too many segments: 4008636143 (at most 511)",
       .package = "junk.tavexe"},
      {.name = "package cut short",
       .prepare =
           [this] {
             // The cut copy keeps the first 1000 bytes of the real package, so the message quotes
             // 1000 of the original size, and only its start is compared.
             const Bytes whole = read_file(package_);
             write_file("cut.tavexe", Bytes(whole.begin(), whole.begin() + 1000));
           },
       .message = "error: package cut.tavexe: truncated: 1000 of " +
                  std::to_string(fs::file_size(package_)) + " bytes: Cap'n Proto error: ",
       .package = "cut.tavexe"},
      {.name = "configuration image absent",
       .args = {"--config", "absent.tavcfg"},
       .message =
           "error: configuration image absent.tavcfg: No such file or directory (os error 2)"},
      {.name = "configuration image is a directory",
       .args = {"--config", "out"},
       .message = "error: configuration image out: Is a directory (os error 21)"},
      {.name = "bootloader absent",
       .args = {"--bootloader", "absent.elf"},
       .message = "error: bootloader absent.elf: No such file or directory (os error 2)"},
      {.name = "default bootloader absent",
       .message = "error: bootloader {dir}/empty-sdk/bin/tav/tile_bootloader_cc_tav21.elf: No such "
                  "file or directory (os error 2)",
       .options = empty_sdk},
      {.name = "no SDK root and no bootloader",
       .message = "error: TREMAL_SDK_ENABLED is not set, so there is no default bootloader; give "
                  "--bootloader FILE",
       .options = no_sdk},
      {.name = "output directory below a file",
       .prepare = [this] { write_file("file", Bytes(1, 0)); },
       .args = {"--call", "run", "--output-dir", "file/sub"},
       .message = "error: output directory file/sub: Not a directory (os error 20)"},
      {.name = "output directory is a file",
       .prepare = [this] { write_file("file", Bytes(1, 0)); },
       .args = {"--call", "run", "--output-dir", "file"},
       .message = "error: output directory file: Not a directory (os error 20)"},
      {.name = "device absent",
       .args = {"--device", "/dev/tav9"},
       .message = "error: card set-up on /dev/tav9: open TAV device: No such file or directory "
                  "(os error 2); is the card's kernel driver loaded? Without a card, "
                  "TAV_EMULATOR=1 runs on the emulated one"},
      {.name = "device refused",
       .message =
           "error: card set-up on /dev/tav0: open TAV device: Permission denied (os error 13)",
       .options = refused_open},
      {.name = "configuration image that is none",
       .prepare = [this] { write_file("bad.tavcfg", Bytes(20, 0x41)); },
       .args = {"--config", "bad.tavcfg"},
       .message = "error: card set-up on /dev/tav0 with configuration image bad.tavcfg: invalid "
                  "device data: bad configuration image",
       .card_opened = true},
      {.name = "bootloader that is no ELF file",
       .prepare = [this] { write_file("bad.elf", Bytes(64, 0x41)); },
       .args = {"--bootloader", "bad.elf"},
       .message = "error: bootloader bad.elf: ELF error: "},
      {.name = "bootloader too large",
       .prepare =
           [this] {
             // A 5000-byte code section makes a well-formed bootloader that the card's descriptor
             // area cannot take.
             tav_fixtures::BootloaderElfOptions options;
             options.code_size = 5000;
             write_file("large.elf", *tav_fixtures::bootloader_elf(options));
           },
       .args = {"--bootloader", "large.elf"},
       .message = "error: bootloader large.elf: invalid device data: bootloader exceeds "
                  "descriptor area"},
      {.name = "card refuses the transport",
       .args = {"--call", "run", "--output-dir", "out"},
       .message = "error: load of package {dir}/app.tavexe on /dev/tav0: attach host buffer: "
                  "Cannot allocate memory (os error 12)",
       .card_opened = true,
       .options = refused_attach},
  };
  // Cases share one working directory, so files that prepare writes stay for later cases; each
  // case's own prepare rewrites what it needs.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    // The package always comes first, then the case's own arguments.
    std::vector<std::string> args = {c.package.value_or(package_)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run(args, c.options);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string message = expand(c.message, dir_);
    // A message ending in ": " is only a prefix, because the text after it comes from a library
    // and is not fixed.
    if (message.ends_with(": ")) {
      EXPECT_THAT(last_line(result.err), StartsWith(message));
    } else {
      EXPECT_EQ(last_line(result.err), message);
    }
    // This holds even for the refused transport, which names "out" as output directory: the load
    // fails before any invocation can keep a file.
    EXPECT_THAT(entries(dir_ / "out"), IsEmpty());
    const nlohmann::json card = card_report();
    expect_released(card);
    // Every input is checked before the card is opened.
    if (!c.card_opened) {
      EXPECT_EQ(request_count(card, "attach"), 0);
    }
  }
}

// The fourth acknowledgement on 0x3030 is the first of invocation 2, so invocation 1 completes:
// its report line is printed, its file is kept whole, the run exits 1, and the card is reported
// faulted yet still released.
TEST_F(Failures, CardFailureDuringACallKeepsTheWholeOutputsBeforeIt) {
  RunOptions options;
  // Acknowledgements on 0x3030: the startup's, two per invocation of "run";
  // the card never answers the first of the second invocation.
  options.emulator = "virtual-clock,stuck-mark=0x3030:1:4";
  const ProcessResult result =
      run({package_, "--call", "run", "--repeat", "3", "--output-dir", "out"}, options);
  EXPECT_EQ(result.exit_status, 1);
  const std::vector<ReportLine> report = report_lines(result.out);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].invocation, 1u);
  EXPECT_THAT(last_line(result.err),
              StartsWith("error: call \"run\" invocation 2 on /dev/tav0: host call run phase 0/2: "
                         "device timeout: HSP register 0x3030: "));
  EXPECT_THAT(entries(dir_ / "out"), ElementsAre("run.1.bin"));
  EXPECT_EQ(read_file(dir_ / "out" / "run.1.bin"), predicted_output(app_, "run", Bytes(16, 0), 1));
  const nlohmann::json card = card_report();
  expect_released(card);
  EXPECT_TRUE(card["faulted"].get<bool>());
}

// A failure on the card names the step and the device, and says its cause
// once, however many layers of waiting it went through.
TEST_F(Failures, CardFailuresNameTheStepAndTheDeviceAndTheCauseOnce) {
  // The count of "device timeout" in the last line checks that waiting layers wrapping one another
  // do not repeat the cause; the second case passes no --call, since the load happens before any
  // call.
  const struct {
    const char* name;
    const char* emulator;
    std::vector<std::string> args;  // after the package
    const char* message;            // the start of the last line of standard error
  } cases[] = {
      // The session's startup handshake is the first acknowledgement on 0x3030.
      {"session start",
       "virtual-clock,stuck-mark=0x3030:1:1",
       {"--call", "run"},
       "error: session start on /dev/tav0: device timeout: HSP register 0x3030: "},
      {"first loader batch",
       "virtual-clock,stuck-mark=0x302c:1:1",
       {},
       "error: load of package {dir}/app.tavexe on /dev/tav0: bootloader batch 0: device "
       "timeout: HSP register 0x302c: "},
      {"an invocation's phase",
       "virtual-clock,stuck-mark=0x3030:1:2",
       {"--call", "run"},
       "error: call \"run\" invocation 1 on /dev/tav0: host call run phase 0/2: device timeout: "
       "HSP register 0x3030: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.emulator = c.emulator;
    std::vector<std::string> args = {package_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run(args, options);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    const std::string line = last_line(result.err);
    EXPECT_THAT(line, StartsWith(expand(c.message, dir_)));
    std::size_t said = 0;
    // Searching again from one past each match counts every occurrence, so a cause said twice
    // gives 2.
    for (std::size_t at = line.find("device timeout"); at != std::string::npos;
         at = line.find("device timeout", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << line;
    expect_released(card_report());
  }
}

// Invocation 1 is kept, invocation 2 fails on the rename over the directory, and the run stops
// there; the directory stays empty, so nothing half-written is left beside it.
TEST_F(Failures, OutputFileThatCannotBeWrittenLeavesNothingBehind) {
  // Where run.2.bin would go there is a directory: the rename over it fails.
  fs::create_directory(dir_ / "out" / "run.2.bin");
  const ProcessResult result =
      run({package_, "--call", "run", "--repeat", "3", "--output-dir", "out"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(report_lines(result.out).size(), 1u);
  EXPECT_EQ(last_line(result.err),
            "error: output file out/run.2.bin: Is a directory (os error 21)");
  EXPECT_THAT(entries(dir_ / "out"), ElementsAre("run.1.bin", "run.2.bin"));
  EXPECT_TRUE(fs::is_empty(dir_ / "out" / "run.2.bin"));
  expect_released(card_report());
}

// The output file must get 0666 with the process umask applied, as a plain created file would;
// umask is set to 0 only to read it, then restored.
TEST_F(Failures, OutputFilesGetTheUsualPermissions) {
  const ProcessResult result = run({package_, "--call", "initialize", "--output-dir", "out"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "out" / "initialize.1.bin").c_str(), &info), 0);
  // umask returns the old mask while setting the new one, so calling it twice reads the mask and
  // leaves it as it was.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Failures, InputTooLargeToHoldIsRefusedBeforeTheCardIsOpened) {
  // calls[1] is the call named "run", the one the following cases change and then invoke by name.
  tav_package::Application app = application(64);
  // One byte at the far end of a 2^63 + 1 byte input string.
  app.host_exchange.calls[1].inputs = {
      tav_package::HostSlice{.page = 1, .page_offset = 64, .file_offset = 1ull << 63, .size = 1}};
  // One input batch ends after the single slice, so the package stays consistent and only the size
  // is at fault.
  app.host_exchange.calls[1].input_batch_ends = {1};
  const std::string package = write_package("huge.tavexe", app);
  const ProcessResult result = run({package, "--call", "run"});
  EXPECT_EQ(result.exit_status, 1);
  // 2^63 + 1 = 9223372036854775809 bytes, and the size is refused before any buffer is attached.
  EXPECT_EQ(last_line(result.err),
            "error: call \"run\" expects 9223372036854775809 bytes of input, more than this "
            "process can hold");
  EXPECT_EQ(request_count(card_report(), "attach"), 0);
}

// "../escape" would put its output files outside "out/sub": the run is refused before attach and
// "out" keeps only "sub", while the same call with no output directory runs.
TEST_F(Failures, CallNamesThatWouldLeaveTheOutputDirectoryAreRefused) {
  tav_package::Application app = application(64);
  app.host_exchange.calls[1].name = "../escape";
  const std::string package = write_package("escape.tavexe", app);
  fs::create_directory(dir_ / "out" / "sub");
  const ProcessResult result = run({package, "--call", "../escape", "--output-dir", "out/sub"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(last_line(result.err),
            "error: call \"../escape\" cannot name an output file: a name with '/' or NUL would "
            "leave the output directory");
  EXPECT_THAT(entries(dir_ / "out"), ElementsAre("sub"));
  EXPECT_EQ(request_count(card_report(), "attach"), 0);
  // Without an output directory the name is harmless.
  const ProcessResult listed = run({package, "--call", "../escape"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
}

}  // namespace
}  // namespace tavrun_test

namespace tavrun_test {
namespace {

// Call names that cannot name NAME.K.bin in the output directory: refused
// before the card is opened and before the directory is made.
TEST_F(Failures, CallNamesThatCannotNameAnOutputFileAreRefusedBeforeTheCardIsOpened) {
  // 242 bytes plus ".1.bin" is 248, one past the 247-byte limit the reason names.
  const std::string long_name(242, 'n');
  // 238 bytes plus ".100000.bin" is 249, so the length check must use the largest invocation
  // number of the run.
  const std::string long_with_repeats(238, 'r');
  const struct {
    std::string name;
    std::vector<std::string> extra;
    std::string reason;
  } cases[] = {
      {"a/b", {}, "a name with '/' or NUL would leave the output directory"},
      {".", {}, "'.' and '..' name directories, not calls"},
      {"..", {}, "'.' and '..' name directories, not calls"},
      // 242 + ".1.bin": 248 bytes, too long once the hidden name is added.
      {long_name,
       {},
       "its output files' names would take up to 248 bytes, more than the 247 "
       "a file name may hold"},
      // Short enough for one invocation, not for the 100000th.
      {long_with_repeats,
       {"--repeat", "100000"},
       "its output files' names would take up to 249 bytes, more than the 247 a file name may "
       "hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    tav_package::Application app = application(64);
    app.host_exchange.calls[1].name = c.name;
    const std::string package = write_package("named.tavexe", app);
    // The output directory "new/out" does not exist yet, so the test can see whether it was made.
    std::vector<std::string> args = {package, "--call", c.name, "--output-dir", "new/out"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(last_line(result.err), "error: call " + testing::PrintToString(c.name) +
                                         " cannot name an output file: " + c.reason);
    // The name is judged before the output directory is made, so "new" must not exist after the
    // refusal.
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    EXPECT_EQ(request_count(card_report(), "attach"), 0);
  }
}

}  // namespace
}  // namespace tavrun_test
