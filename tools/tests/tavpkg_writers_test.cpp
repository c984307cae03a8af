// Every file tavpkg writes, against every way a write fails, run as the
// built tool: the old file is left as it was, nothing else is left behind,
// and the error names the file and the system's reason. A symbolic link
// planted at the target is followed as the kernel follows it: the file it
// names is replaced whole, in its own directory, and the link stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/package_writer.hpp"
#include "tavpkg_process.hpp"

namespace {

namespace fs = std::filesystem;
using tavpkg_testing::slurp;
using tavpkg_testing::tavpkg;

const std::string OLD = "old contents\n";

// A writer: the shell command that writes "$T". A trace that cannot be
// written does not fail the command it records.
struct Writer {
  const char* name;
  std::string command;
  bool fails_the_command = true;
};

// A failure: shell lines run before the writer (with $D the target's
// directory), a prefix for the writer's subshell, lines run after, and the
// reason the error must give (empty: the write must succeed).
struct Failure {
  const char* name;
  std::string before;
  std::string limit;
  std::string after;
  std::string reason;
  // Runs in a private mount namespace, for a small file system of its own.
  bool private_mount = false;
};

// `package` is the input of the commands that read one.
std::vector<Writer> writers(const std::string& package) {
  const std::string tool = tavpkg().string();
  return {
      {"make-package", tool + " make-package \"$T\" --tiles 64"},
      {"make-config", tool + " make-config \"$T\""},
      {"make-bootloader", tool + " make-bootloader \"$T\""},
      {"profile --trace", tool + " profile " + package + " --trace \"$T\""},
      {"TAV_TRACE", "env TAV_TRACE=\"$T\" " + tool + " check " + package, false},
  };
}

std::vector<Failure> failures() {
  const bool root = ::geteuid() == 0;
  return {
      {"file size limit", "", "ulimit -f 0;", "", "File too large"},
      {"full file system",
       "mount -t tmpfs -o size=64k tmpfs \"$D\" || exit 90\n"
       "printf 'old contents\\n' > \"$T\"\n"
       "dd if=/dev/zero of=\"$D/filler\" bs=4k 2>/dev/null; rm -f \"$D/filler.x\"",
       "", "", "No space left on device", true},
      // Permission bits do not hold root back; the immutable flag does.
      {"unwritable directory", root ? "chattr +i \"$D\" || exit 90" : "chmod 555 \"$D\"", "",
       root ? "chattr -i \"$D\"" : "chmod 755 \"$D\"",
       root ? "Operation not permitted" : "Permission denied"},
      {"symbolic link planted at the target",
       "rm \"$T\"; printf 'old contents\\n' > \"$W/victim\"; ln -s \"$W/victim\" \"$T\"", "", "",
       ""},
  };
}

class TavpkgWriters : public tavpkg_testing::TavpkgProcess {
 protected:
  // Runs one case; the outcome is left in files under the case's folder.
  int run_case(const fs::path& work, const Writer& writer, const Failure& failure) {
    fs::create_directories(work / "d");
    const std::string script =
        "W='" + work.string() + "'; D=\"$W/d\"; T=\"$D/target\"\n" +
        "printf 'old contents\\n' > \"$T\"\n" + failure.before + "\n" +
        // The tool's output goes through pipes, so a size limit on the tool
        // does not hold back its messages.
        "mkfifo \"$W/o\" \"$W/e\"; cat \"$W/o\" >\"$W/out\" & cat \"$W/e\" >\"$W/err\" &\n" + "(" +
        failure.limit + " exec " + writer.command +
        ") >\"$W/o\" 2>\"$W/e\"; echo $? >\"$W/status\"; wait\n" +
        "cat \"$T\" >\"$W/after\" 2>/dev/null; ls -A \"$D\" >\"$W/listing\"\n" +
        "if [ -L \"$T\" ]; then echo link >\"$W/islink\"; fi\n" + failure.after + "\n";
    fs::path file = work / "case.sh";
    {
      std::ofstream out(file);
      out << script;
    }
    // A chroot or an unprivileged container has no mount namespace to give.
    if (failure.private_mount &&
        std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
      return 90;
    }
    const std::string shell =
        failure.private_mount ? "unshare -m --propagation private sh " : "sh ";
    const int raw = std::system((shell + file.string()).c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
};

TEST_F(TavpkgWriters, OldFileStaysWholeNothingIsLeftAndTheErrorSaysWhereAndWhy) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 64;
  const auto written =
      tav_fixtures::write_package(path("in.tavexe"), tav_fixtures::canonical_application(options));
  ASSERT_TRUE(written.has_value()) << written.error();
  int n = 0;
  for (const Failure& failure : failures()) {
    for (const Writer& writer : writers(path("in.tavexe").string())) {
      SCOPED_TRACE(std::string(writer.name) + " x " + failure.name);
      const fs::path work = dir_ / ("case" + std::to_string(n++));
      if (run_case(work, writer, failure) == 90) {
        std::cout << "skipped " << failure.name << ": not possible on this machine\n";
        break;
      }
      const std::string status = slurp(work / "status");
      const std::string err = slurp(work / "err");
      const std::string after = slurp(work / "after");
      std::string listing = slurp(work / "listing");
      const std::string target = (work / "d" / "target").string();
      EXPECT_EQ(listing.find(".tmp-"), std::string::npos) << "left behind: " << listing;
      if (failure.reason.empty()) {
        EXPECT_EQ(status, "0\n") << err;
        EXPECT_TRUE(fs::exists(work / "islink")) << "the link was replaced";
        const std::string victim = slurp(work / "victim");
        EXPECT_EQ(after, victim) << "the link no longer reaches the file it named";
        EXPECT_NE(victim, OLD);
        EXPECT_FALSE(victim.empty());
        // The file was replaced in its own directory, whole.
        for (const auto& entry : fs::directory_iterator(work)) {
          EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
              << "left behind: " << entry.path();
        }
        continue;
      }
      EXPECT_EQ(status, writer.fails_the_command ? "1\n" : "0\n") << err;
      EXPECT_EQ(after, OLD);
      EXPECT_NE(err.find(target), std::string::npos) << err;
      EXPECT_NE(err.find(failure.reason), std::string::npos) << err;
    }
  }
}

}  // namespace
