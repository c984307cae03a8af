// tavctl on a host's device nodes (a fake host root): no cards at all, and
// cards another process holds, which are busy (exit 4 when named, reported
// only under the default selection), never unhealthy.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavctl_fixture.hpp"

namespace tavctl_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

const nlohmann::ordered_json NO_CARDS = nlohmann::ordered_json::parse(R"({"cards": []})");

TEST(HostCards, AHostWithoutCardsListsNoneAndChecksNone) {
  const ScratchDir root("tavctl_empty_root");
  fs::create_directories(root.path() / "dev");
  const ScratchDir bare("tavctl_bare_root");  // no dev/ at all
  const std::string dir = root.path().string();
  const struct {
    std::string name;
    std::vector<std::string> args;
    Environment environment;
  } cases[] = {
      {"--host-root", {"--host-root", dir}, {}},
      {"--host-root=", {"--host-root=" + dir}, {}},
      {"TAV_HOST_ROOT", {}, {{"TAV_HOST_ROOT", dir}}},
      {"a root without dev/", {"--host-root", bare.path().string()}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string command : {"list", "who", "health", "validate"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args{command, "--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProcessResult json = run_tavctl(args, c.environment);
      EXPECT_EQ(json.exit_status, 0) << json.err;
      EXPECT_EQ(document(json), NO_CARDS);
      args.erase(args.begin() + 1);
      const ProcessResult table = run_tavctl(args, c.environment);
      EXPECT_EQ(table.exit_status, 0) << table.err;
      EXPECT_EQ(reattach_test::lines(table.out).size(), 1u) << "a header only:\n" << table.out;
    }
  }
  // "all" names every visible card, and there is none.
  const ProcessResult all = run_tavctl({"health", "all", "--host-root", dir});
  EXPECT_EQ(all.exit_status, 2);
  EXPECT_THAT(all.err, HasSubstr("no card is visible"));
}

// A process of its own holding the exclusive lock of `node`, as `flock`
// does, until destroyed. Its command is "sleep".
class Holder {
 public:
  explicit Holder(const fs::path& node) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(node.c_str(), O_RDONLY);  // inherited by sleep
      int error = 0;
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) error = errno;
      if (error == 0) ::execlp("sleep", "sleep", "600", nullptr);
      error = error != 0 ? error : errno;
      (void)!::write(ready[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(ready[1]);
    // The write end closes at exec: end of file means the lock is held and
    // the command is sleep's.
    int error = 0;
    const ssize_t n = ::read(ready[0], &error, sizeof error);
    ::close(ready[0]);
    if (n != 0) error_ = std::strerror(error);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }
  // Why the lock could not be taken; empty when it is held.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
};

// A fake host whose node numbers and bus addresses disagree: /dev/tav3 is
// the card at 0000:3b:00.0 (index 0), /dev/tav1 has no sysfs entry (index
// 1). The nodes carry the null and zero devices' numbers: any open gets
// past the lock and then fails the card's first request.
class HeldCards : public testing::Test {
 protected:
  void SetUp() override {
    if (::access("/proc/locks", R_OK) != 0) {
      GTEST_SKIP() << "no readable /proc/locks (a chroot without /proc?): holders cannot be told";
    }
    fs::create_directories(root_.path() / "dev");
    for (const auto& [name, minor] : {std::pair{"tav3", 3u}, std::pair{"tav1", 5u}}) {
      const fs::path node = root_.path() / "dev" / name;
      if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, minor)) != 0) {
        GTEST_SKIP() << "cannot make a device node here (mknod: " << std::strerror(errno)
                     << "); needs root";
      }
    }
    const fs::path entry = root_.path() / "sys/dev/char/1:3";
    fs::create_directories(entry);
    fs::create_symlink("../../../devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0", entry / "device");
    held_ = (root_.path() / "dev/tav3").string();
    free_ = (root_.path() / "dev/tav1").string();
    holder_ = std::make_unique<Holder>(held_);
    if (!holder_->error().empty()) {
      GTEST_SKIP() << "cannot lock a device node here: " << holder_->error();
    }
  }

  ProcessResult tavctl(std::vector<std::string> args, Environment environment = {}) {
    args.insert(args.end(), {"--json", "--host-root", root_.path().string()});
    return run_tavctl(args, environment);
  }

  std::string busy_reason() const {
    return "card 0000:3b:00.0 (" + held_ + ") is in use by process " +
           std::to_string(holder_->pid()) + " (sleep)";
  }

  ScratchDir root_{"tavctl_held_root"};
  std::string held_, free_;
  std::unique_ptr<Holder> holder_;
};

TEST_F(HeldCards, ListAndWhoNameTheHolder) {
  const nlohmann::ordered_json holder = {{"pid", holder_->pid()}, {"command", "sleep"}};
  const ProcessResult list = tavctl({"list"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  const nlohmann::ordered_json expected = {{"cards",
                                            {{{"index", 0},
                                              {"identity", "0000:3b:00.0"},
                                              {"node", held_},
                                              {"emulated", false},
                                              {"holder", holder}},
                                             {{"index", 1},
                                              {"identity", "node-tav1"},
                                              {"node", free_},
                                              {"emulated", false},
                                              {"holder", nullptr}}}}};
  EXPECT_EQ(document(list), expected);

  const ProcessResult who = tavctl({"who"});
  ASSERT_EQ(who.exit_status, 0) << who.err;
  const nlohmann::ordered_json only_held = {{"cards", {expected["cards"][0]}}};
  EXPECT_EQ(document(who), only_held);
}

TEST_F(HeldCards, AHeldCardIsBusyAndOnlyANamedOneEndsTheRunBusy) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    Environment environment;
    int exit_status;
    std::vector<std::string> statuses;  // per card, in order
  } cases[] = {
      {"by index", {"health", "0"}, {}, 4, {"busy"}},
      {"by identity", {"health", "0000:3b:00.0"}, {}, 4, {"busy"}},
      {"by node", {"validate", held_}, {}, 4, {"busy"}},
      {"by all", {"health", "all"}, {{"TAV_VISIBLE_DEVICES", "0"}}, 0, {"busy"}},
      {"the default selection", {"health"}, {{"TAV_VISIBLE_DEVICES", "0000:3b:00.0"}}, 0, {"busy"}},
      // The other card fails its first request: a failure outranks busy.
      {"every card", {"health"}, {}, 1, {"busy", "failed"}},
      {"named with a failing card", {"health", "1", "0"}, {}, 1, {"failed", "busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = tavctl(c.args, c.environment);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    const nlohmann::ordered_json doc = document(result);
    ASSERT_EQ(doc["cards"].size(), c.statuses.size()) << result.out;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const nlohmann::ordered_json& card = doc["cards"][i];
      EXPECT_EQ(card["status"], c.statuses[i]) << card.dump();
      if (c.statuses[i] == "busy") {
        EXPECT_EQ(card["reason"], busy_reason());
        EXPECT_EQ(card["holder"]["pid"], holder_->pid());
      } else {
        EXPECT_EQ(card["identity"], "node-tav1");
        EXPECT_THAT(card["reason"].get<std::string>(), StartsWith("bring-up and configuration: "));
      }
    }
  }
}

TEST_F(HeldCards, TheCardIsFreeOnceItsHolderIsGone) {
  holder_.reset();
  const ProcessResult result = tavctl({"health", "0"});
  // Opened this time: it fails its first request instead of being busy.
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const nlohmann::ordered_json doc = document(result);
  ASSERT_EQ(doc["cards"].size(), 1u) << result.out;
  EXPECT_EQ(doc["cards"][0]["status"], "failed");
  EXPECT_EQ(doc["cards"][0]["holder"], nullptr);
}

}  // namespace
}  // namespace tavctl_test
