// Every path a tool reads or writes, against the paths a user (or someone
// else on the machine) can hand it. The table of path slots is checked
// against the tools' own --help, which their option tables print, so an
// option added later fails here until it is covered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using reattach_test::ProcessRequest;
using reattach_test::ProcessResult;
using reattach_test::run_process;

// The tools sit beside the test binary: tavpkg directly in that directory, every other tool in a
// subdirectory of its own name, so "tavrun" resolves to <dir>/tavrun/tavrun.
fs::path tool(const std::string& name) {
  const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path();
  return name == "tavpkg" ? tools / "tavpkg" : tools / name / name;
}

// Reads the whole file as bytes. On a FIFO this blocks until every writer has closed it, and a
// path that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files a slot's command needs besides the path under test.
struct Fixtures {
  fs::path dir;
  std::string package, configuration, bootloader, recording;
};

enum class Direction { read, write };

// One path a tool takes: where --help shows it, and the command that hands
// it `path`.
struct Slot {
  std::string tool;
  std::string where;  // "OPTION PLACEHOLDER" or "COMMAND PLACEHOLDER", as --help shows it
  Direction direction;
  std::function<ProcessRequest(const Fixtures&, const std::string& path)> request;
  // A write the run does not depend on (a trace): its failure is a warning
  // naming the path, and the run's status is its own.
  bool warning_only = false;
  // The most the input may hold, when it has a bound of its own (0: none
  // but its format's).
  std::uint64_t bound = 0;
};

// emplace leaves a TAV_LOG the caller already set untouched, so "warn" is only a default. Empty
// standard input means a tool that reads it sees end of file at once instead of inheriting the
// test's own.
ProcessRequest command(const std::string& name, std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> environment = {}) {
  ProcessRequest request;
  request.program = tool(name).string();
  request.args = std::move(args);
  request.environment = std::move(environment);
  request.environment.emplace("TAV_LOG", "warn");
  request.standard_input = "";
  return request;
}

// TAV_EMULATOR is added only when the caller's map does not already set it.
std::map<std::string, std::optional<std::string>> emulated(
    std::map<std::string, std::optional<std::string>> more = {}) {
  more.emplace("TAV_EMULATOR", "1");
  return more;
}

// The slots below replace arguments by index, so this order is fixed: 0 is the package, 2 the
// configuration and 4 the bootloader.
std::vector<std::string> run_args(const Fixtures& f) {
  return {f.package, "--config", f.configuration, "--bootloader", f.bootloader};
}

// Each `where` has to match, character for character, the key help_slots builds from --help.
// TAV_TRACE is the only warning_only slot. The bounds are 64 MiB for a configuration, 1 MiB for a
// bootloader and 16 bytes for a call input.
std::vector<Slot> slots() {
  using D = Direction;
  return {
      {"tavpkg", "make-package OUT", D::write,
       [](const Fixtures&, const std::string& p) {
         // 64 tiles, the same as the fixture package built in SetUp.
         return command("tavpkg", {"make-package", p, "--tiles", "64"});
       }},
      {"tavpkg", "make-config OUT", D::write,
       [](const Fixtures&, const std::string& p) { return command("tavpkg", {"make-config", p}); }},
      {"tavpkg", "make-bootloader OUT", D::write,
       [](const Fixtures&, const std::string& p) {
         return command("tavpkg", {"make-bootloader", p});
       }},
      {"tavpkg", "--trace OUT.json", D::write,
       [](const Fixtures& f, const std::string& p) {
         return command("tavpkg", {"profile", f.package, "--trace", p});
       }},
      {"tavpkg", "TAV_TRACE", D::write,
       [](const Fixtures& f, const std::string& p) {
         // The slot is the environment variable, and the check run does not need its trace, which
         // is why this entry is warning_only.
         return command("tavpkg", {"check", f.package}, {{"TAV_TRACE", p}});
       },
       true},
      {"tavrun", "TAV_RECORD", D::write,
       [](const Fixtures& f, const std::string& p) {
         // The recording is written by a full emulated run against the fixtures.
         return command("tavrun", run_args(f), emulated({{"TAV_RECORD", p}}));
       }},
      {"tavrec", "--trace OUT.json", D::write,
       [](const Fixtures& f, const std::string& p) {
         return command("tavrec", {"show", f.recording, "--trace", p});
       }},
      {"tavpkg", "check FILE", D::read,
       [](const Fixtures&, const std::string& p) { return command("tavpkg", {"check", p}); }},
      {"tavpkg", "show FILE", D::read,
       [](const Fixtures&, const std::string& p) { return command("tavpkg", {"show", p}); }},
      {"tavpkg", "diff A", D::read,
       [](const Fixtures& f, const std::string& p) {
         return command("tavpkg", {"diff", p, f.package});
       }},
      {"tavpkg", "diff B", D::read,
       [](const Fixtures& f, const std::string& p) {
         return command("tavpkg", {"diff", f.package, p});
       }},
      {"tavpkg", "profile PACKAGE", D::read,
       [](const Fixtures&, const std::string& p) { return command("tavpkg", {"profile", p}); }},
      {"tavrun", "PACKAGE", D::read,
       [](const Fixtures& f, const std::string& p) {
         auto args = run_args(f);
         // The path under test takes the package's place; the configuration and bootloader stay
         // the fixtures.
         args[0] = p;
         return command("tavrun", args, emulated());
       }},
      {"tavrun", "--config FILE", D::read,
       [](const Fixtures& f, const std::string& p) {
         auto args = run_args(f);
         args[2] = p;
         return command("tavrun", args, emulated());
       },
       false, std::uint64_t{64} << 20},
      {"tavrun", "--bootloader FILE", D::read,
       [](const Fixtures& f, const std::string& p) {
         auto args = run_args(f);
         args[4] = p;
         return command("tavrun", args, emulated());
       },
       false, std::uint64_t{1} << 20},
      {"tavrun", "--call NAME[=INPUT]", D::read,
       [](const Fixtures& f, const std::string& p) {
         auto args = run_args(f);
         // The path under test is the INPUT half of "run=<path>", not a separate argument.
         args.insert(args.end(), {"--call", "run=" + p});
         return command("tavrun", args, emulated());
       },
       false, 16},
      {"tavctl", "--configuration FILE", D::read,
       [](const Fixtures&, const std::string& p) {
         return command("tavctl", {"health", "--configuration", p}, emulated());
       },
       false, std::uint64_t{64} << 20},
      {"tavctl", "--bootloader FILE", D::read,
       [](const Fixtures&, const std::string& p) {
         return command("tavctl", {"validate", "--bootloader", p}, emulated());
       },
       false, std::uint64_t{1} << 20},
      {"tavrec", "check REC", D::read,
       [](const Fixtures&, const std::string& p) { return command("tavrec", {"check", p}); }},
      {"tavrec", "show REC", D::read,
       [](const Fixtures&, const std::string& p) { return command("tavrec", {"show", p}); }},
      {"tavrec", "--package PKG", D::read,
       [](const Fixtures& f, const std::string& p) {
         return command("tavrec", {"show", f.recording, "--package", p});
       }},
  };
}

// Path placeholders as the tools' help texts print them, and the slots
// that are covered elsewhere (with why).
const std::set<std::string> PATH_WORDS = {"OUT", "OUT.json", "FILE", "PACKAGE", "A", "B",
                                          "PKG", "REC", "DIR", "NAME[=INPUT]", "PATH"};
// Keys are in the same "tool option placeholder" form help_slots produces. Only the keys take part
// in the coverage test; the values give the reason and the test that covers each one.
const std::map<std::string, std::string> ELSEWHERE = {
    {"tavrun --output-dir DIR", "a directory the tool creates; tools/tavrun/tests/outputs_test"},
    {"tavctl --host-root DIR", "a directory discovery lists, never read as a file or written; "
                               "tools/tavctl/tests/host_cards_test"},
    {"tav-device-plugin --kubelet-dir DIR",
     "a directory the plugin makes its socket in; tools/tav-device-plugin/tests/plugin_test"},
    {"tav-device-plugin --host-root DIR",
     "a directory discovery lists, as tavctl's; tools/tav-device-plugin/tests/plugin_test"},
};

// "tool where" for every path placeholder in the synopses of `name`'s help:
// a placeholder counts after an option ("--trace OUT.json"), at the start of
// a synopsis ("usage: tavrun PACKAGE"), or after a command word and the
// placeholders that follow it ("diff A B"); prose is passed over.
std::set<std::string> help_slots(const std::string& name) {
  // Example: "usage: tavpkg diff A B" skips "usage:" and "tavpkg", takes "diff" as the command
  // word and yields "tavpkg diff A" and "tavpkg diff B". Because chain never grows, B is keyed
  // without A. "[--trace OUT.json]" yields "tavpkg --trace OUT.json" through the option rule.
  ProcessResult help = run_process(command(name, {"--help"}));
  EXPECT_EQ(help.exit_status, 0) << name << ": " << help.err;
  std::set<std::string> found;
  std::istringstream lines(help.out);
  std::string line;
  // Strips a leading "[", a trailing "]" with any dots after it, or a trailing "...". So
  // "[--trace" becomes "--trace", "OUT.json]" becomes "OUT.json" and "FILE..." becomes "FILE".
  const std::regex brackets(R"(^\[|\]\.*$|\.\.\.$)");
  while (std::getline(lines, line)) {
    std::vector<std::string> tokens;
    std::istringstream words(line);
    for (std::string token; words >> token;) tokens.push_back(std::regex_replace(token, brackets, ""));
    std::size_t at = 0;
    if (at < tokens.size() && tokens[at] == "usage:") ++at;
    if (at < tokens.size() && tokens[at] == name) ++at;
    std::string command_word;
    // Only a token starting with a lowercase letter is taken as a command word. Placeholders are
    // uppercase and options start with "-".
    if (at < tokens.size() && !tokens[at].empty() && std::islower(tokens[at][0])) {
      command_word = tokens[at++];
    }
    std::string chain = command_word;  // what a placeholder here belongs to
    // A line counts as a synopsis only if "usage:", the tool's name or a command word opened it.
    // On any other line only a placeholder right after an option counts.
    bool in_synopsis = at > 0;
    // previous is set in the loop's increment, so it is always the token just before the current
    // one, placeholders included.
    for (std::string previous; at < tokens.size(); previous = tokens[at++]) {
      const std::string& token = tokens[at];
      if (PATH_WORDS.contains(token)) {
        // This rule holds on prose lines too, so an option list line such as "--config FILE  the
        // configuration" still yields "tavrun --config FILE".
        if (previous.starts_with("--")) {
          found.insert(name + " " + previous + " " + token);
        } else if (in_synopsis) {
          found.insert(name + " " + (chain.empty() ? token : chain + " " + token));
        }
        continue;
      }
      // The synopsis ends at the first word that is neither an option nor a
      // placeholder.
      if (!token.starts_with("-")) in_synopsis = false;
    }
  }
  return found;
}

// Every tool must show at least one path in its help, and every path it shows must appear either
// as a slot or in ELSEWHERE.
TEST(HostilePaths, EveryPathTheToolsHelpShowsIsInTheTable) {
  std::set<std::string> covered;
  for (const Slot& s : slots()) covered.insert(s.tool + " " + s.where);
  for (const auto& [key, why] : ELSEWHERE) covered.insert(key);
  for (const std::string name : {"tavpkg", "tavrun", "tavrec", "tavctl", "tav-device-plugin"}) {
    const std::set<std::string> found = help_slots(name);
    EXPECT_FALSE(found.empty()) << name << " --help shows no paths";
    for (const std::string& key : found) {
      EXPECT_TRUE(covered.contains(key)) << key << " is not in the hostile-path table";
    }
  }
}

// SetUp order matters: the recording run needs the package, configuration and bootloader that
// tavpkg makes first. Any failure stops the test before a slot runs.
class HostilePathsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.dir = fs::temp_directory_path() / ("hostile_paths_" + std::to_string(::getpid()));
    // Clears anything left in a directory of the same name, for example by an earlier process that
    // had the same pid.
    fs::remove_all(f_.dir);
    fs::create_directories(f_.dir / "in");
    f_.package = (f_.dir / "in" / "app.tavexe").string();
    f_.configuration = (f_.dir / "in" / "r340-init.tavcfg").string();
    f_.bootloader = (f_.dir / "in" / "boot.elf").string();
    f_.recording = (f_.dir / "in" / "run.tavrec").string();
    ASSERT_EQ(run_process(command("tavpkg", {"make-package", f_.package, "--tiles", "64"})).exit_status, 0);
    ASSERT_EQ(run_process(command("tavpkg", {"make-config", f_.configuration})).exit_status, 0);
    ASSERT_EQ(run_process(command("tavpkg", {"make-bootloader", f_.bootloader})).exit_status, 0);
    const ProcessResult recorded = run_process(
        command("tavrun", run_args(f_), emulated({{"TAV_RECORD", f_.recording}})));
    ASSERT_EQ(recorded.exit_status, 0) << recorded.err;
  }
  void TearDown() override { fs::remove_all(f_.dir); }

  // A character device of the test's own (the null device's numbers), so
  // that a writer that replaced it would not replace the machine's.
  void make_null() {
    const fs::path node = f_.dir / "null";
    // mknod of a character device usually needs privilege. When it fails, null_ stays empty and
    // the writer test skips its device case instead of failing.
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
      null_ = node;
    } else {
      std::cout << "no character device case: mknod: " << std::strerror(errno) << "\n";
    }
  }

  // Each case gets its own empty directory, so temporaries() sees only what that one run left.
  fs::path scratch(const std::string& name) {
    const fs::path dir = f_.dir / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }

  Fixtures f_;
  fs::path null_;  // empty where no device node can be made
};

// Names left in `dir` that a writer must never leave: its temporaries.
std::string temporaries(const fs::path& dir) {
  std::string left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // Returns the matching names joined by spaces, so an empty string means nothing was left
    // behind.
    if (name.find(".tmp-") != std::string::npos || name.ends_with(".partial")) left += name + " ";
  }
  return left;
}

// Going over the limit only records a failed expectation. The process is not stopped, and its
// result is still returned and checked.
ProcessResult timed(ProcessRequest request, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto start = std::chrono::steady_clock::now();
  ProcessResult result = run_process(request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit) << "took too long";
  return result;
}

TEST_F(HostilePathsRun, WritersKeepNodesLinksAndOldFilesAndLeaveNothingBehind) {
  make_null();
  int n = 0;
  for (const Slot& slot : slots()) {
    if (slot.direction != Direction::write) continue;
    SCOPED_TRACE(slot.tool + " " + slot.where);
    if (!null_.empty()) {
      SCOPED_TRACE("a character device");
      // Writing to the device must leave it a character device. A writer that renamed a new file
      // over the path would turn it into a regular file.
      const ProcessResult r = timed(slot.request(f_, null_.string()));
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(fs::is_character_file(null_));
    }
    {
      SCOPED_TRACE("a FIFO with a reader");
      const fs::path dir = scratch("w" + std::to_string(n++));
      const fs::path fifo = dir / "fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::string received;
      // The reader must be started before the tool runs. Opening a FIFO blocks until both ends are
      // open, so with no reader the tool's open for writing would never return.
      std::thread reader([&] { received = slurp(fifo); });
      const ProcessResult r = timed(slot.request(f_, fifo.string()));
      // If the tool failed without opening the FIFO, the reader is still blocked in open. Opening
      // and closing the write end here gives it end of file so that join returns.
      if (r.exit_status != 0) std::ofstream{fifo};  // lets the reader go
      reader.join();
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_FALSE(received.empty());
      EXPECT_TRUE(fs::is_fifo(fifo));
      EXPECT_EQ(temporaries(dir), "");
    }
    {
      SCOPED_TRACE("a link to the tool's standard output");
      const fs::path dir = scratch("w" + std::to_string(n++));
      // /proc/self resolves in whichever process opens the link, so for the tool this is its own
      // standard output, which ends up in r.out.
      fs::create_symlink("/proc/self/fd/1", dir / "out");
      // The same command writing to a plain file gives the baseline of what the tool prints
      // anyway. The link run must print more than that.
      const ProcessResult quiet = run_process(slot.request(f_, (dir / "plain").string()));
      const ProcessResult r = timed(slot.request(f_, (dir / "out").string()));
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_GT(r.out.size(), quiet.out.size()) << "the bytes did not reach standard output";
      EXPECT_TRUE(fs::is_symlink(dir / "out"));
      EXPECT_EQ(temporaries(dir), "");
    }
    {
      SCOPED_TRACE("a link to a regular file");
      const fs::path dir = scratch("w" + std::to_string(n++));
      // The target starts as "old" with mode 0600. The write must replace its contents through the
      // link, keep the link itself, and keep that mode.
      std::ofstream(dir / "real") << "old";
      fs::permissions(dir / "real", fs::perms::owner_read | fs::perms::owner_write);
      fs::create_symlink("real", dir / "link");
      const ProcessResult r = timed(slot.request(f_, (dir / "link").string()));
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(fs::is_symlink(dir / "link"));
      const std::string now = slurp(dir / "real");
      EXPECT_TRUE(!now.empty() && now != "old") << "the file the link leads to was not replaced";
      EXPECT_EQ(fs::status(dir / "real").permissions(),
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(temporaries(dir), "");
    }
    // Here the target cannot be written: a directory holds the name, or the parent does not exist.
    // Every slot must name the path in standard error, leave the directory's contents alone and
    // not create the missing parent.
    for (const char* kind : {"a directory", "a missing parent"}) {
      SCOPED_TRACE(kind);
      const fs::path dir = scratch("w" + std::to_string(n++));
      const bool directory = std::string(kind) == "a directory";
      const fs::path target = directory ? dir / "taken" : dir / "missing" / "out";
      if (directory) fs::create_directories(target / "inside");
      const ProcessResult r = timed(slot.request(f_, target.string()));
      // A warning_only run's status reflects its own work, so only the message naming the path is
      // checked.
      if (!slot.warning_only) {
        EXPECT_NE(r.exit_status, 0);
      }
      EXPECT_NE(r.err.find(target.string()), std::string::npos) << r.err;
      if (directory) {
        EXPECT_TRUE(fs::is_directory(target / "inside"));
      }
      EXPECT_FALSE(fs::exists(dir / "missing"));
      EXPECT_EQ(temporaries(dir), "");
    }
  }
}

// The temporary name "run.tavrec.partial" is a hard link to another file. tavrun must refuse,
// naming it, instead of writing through it into "victim", and must leave no final recording.
TEST_F(HostilePathsRun, ARecordingsTemporaryNameIsNeverTakenOver) {
  const fs::path dir = scratch("partial");
  std::ofstream(dir / "victim") << "victim";
  fs::create_hard_link(dir / "victim", dir / "run.tavrec.partial");
  auto args = run_args(f_);
  const ProcessResult r = timed(
      command("tavrun", args, emulated({{"TAV_RECORD", (dir / "run.tavrec").string()}})));
  EXPECT_NE(r.exit_status, 0);
  EXPECT_NE(r.err.find("run.tavrec.partial"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "victim"), "victim");
  EXPECT_FALSE(fs::exists(dir / "run.tavrec"));
}

TEST_F(HostilePathsRun, ReadersRefuseWhatIsNoFileOfTheirsWithinSeconds) {
  const fs::path dir = scratch("inputs");
  // Opening and closing an ofstream creates an empty file.
  std::ofstream{dir / "empty"};
  int n = 0;
  for (const Slot& slot : slots()) {
    if (slot.direction != Direction::read) continue;
    SCOPED_TRACE(slot.tool + " " + slot.where);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"a directory", dir.string()},
        {"an endless device", "/dev/zero"},
        {"an empty file", (dir / "empty").string()},
    };
    if (slot.bound != 0) {
      const fs::path large = dir / ("large" + std::to_string(n++));
      std::ofstream{large};
      // One byte past the slot's bound. For a configuration that is (64 << 20) + 1 = 67,108,865
      // bytes.
      fs::resize_file(large, slot.bound + 1);
      cases.emplace_back("a file past its bound", large.string());
    }
    for (const auto& [kind, path] : cases) {
      SCOPED_TRACE(kind);
      const ProcessResult r = timed(slot.request(f_, path));
      // Greater than zero means a normal nonzero exit; a run killed by a signal is reported with
      // that signal's number.
      EXPECT_GT(r.exit_status, 0) << "killed by signal " << r.term_signal;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
    {
      SCOPED_TRACE("a FIFO nobody writes, then Ctrl-C");
      const fs::path fifo = dir / ("fifo" + std::to_string(n++));
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      ProcessRequest request = slot.request(f_, fifo.string());
      // The tool blocks opening a FIFO that has no writer. SIGINT arrives after 300 ms, and the
      // tool must exit with 130, the usual 128 plus SIGINT's number 2.
      request.signals = {{SIGINT, "", std::chrono::milliseconds(300)}};
      const ProcessResult r = timed(request);
      EXPECT_EQ(r.exit_status, 130) << r.err;
    }
  }
}

}  // namespace
