// tavrun on a host's own cards, without the emulator: a fake host tree
// (TAV_HOST_ROOT) whose device nodes are made with mknod and whose node
// numbers disagree with their bus addresses. The nodes are memory devices
// that cannot be mapped, so every card that is opened fails at its mapping:
// which cards a run opened, and which it found held, is what is checked.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// A card as a run names it: index (-1: none), identity, node.
struct Named {
  int index = -1;
  std::string identity;
  std::string node;
  friend bool operator==(const Named&, const Named&) = default;
  friend void PrintTo(const Named& n, std::ostream* os) {
    *os << n.index << " " << n.identity << " " << n.node;
  }
};

// Holds the exclusive lock on a node from a child process whose command is
// "cardholder", as another tool (or `flock NODE ...`) would; for
// `hold_for`, or until destroyed.
class Holder {
 public:
  explicit Holder(const std::string& node,
                  std::optional<std::chrono::milliseconds> hold_for = std::nullopt) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "cardholder");
      const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      if (hold_for) {
        std::this_thread::sleep_for(*hold_for);
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

class HostCards : public Tavrun {
 protected:
  void SetUp() override {
    Tavrun::SetUp();
    host_ = dir_ / "host";
    fs::create_directories(host_ / "dev");
    // Node numbers and bus addresses disagree: tav1 is the first card.
    // The numbers are the null, full and random devices', which open but
    // cannot be mapped.
    const struct {
      const char* name;
      unsigned minor;
      const char* address;  // nullptr: no sysfs entry
    } nodes[] = {{"tav0", 7, "0000:af:00.0"}, {"tav1", 3, "0000:3b:00.0"}, {"tav2", 8, nullptr}};
    for (const auto& n : nodes) {
      const fs::path node = host_ / "dev" / n.name;
      if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, n.minor)) != 0) {
        GTEST_SKIP() << "cannot make device nodes (mknod: " << std::strerror(errno)
                     << "); needs root outside a restricted container";
      }
      if (n.address == nullptr) continue;
      const fs::path entry = host_ / "sys/dev/char" / ("1:" + std::to_string(n.minor));
      fs::create_directories(entry);
      fs::create_directory_symlink(fs::path("../../../devices/pci0000:00") / n.address,
                                   entry / "device");
    }
  }

  std::string node(const std::string& name) const { return (host_ / "dev" / name).string(); }

  // Runs on the host tree with the Linux platform.
  ProcessResult run_host(const std::vector<std::string>& args,
                         std::map<std::string, std::optional<std::string>> environment = {}) {
    RunOptions options;
    options.environment = std::move(environment);
    options.environment["TAV_HOST_ROOT"] = host_.string();
    options.environment["TAV_LOG"] = "off";
    options.environment.try_emplace("TAV_EMULATOR", std::nullopt);
    options.environment.try_emplace("TAV_VISIBLE_DEVICES", std::nullopt);
    options.time_limit_seconds = 60;
    return run(args, options);
  }

  // The cards a --json run went on, in the document's order.
  static std::vector<Named> cards_of(const ProcessResult& result) {
    const auto document = nlohmann::json::parse(result.out, nullptr, false);
    std::vector<Named> named;
    if (!document.is_object()) {
      ADD_FAILURE() << "not a JSON document: " << result.out << result.err;
      return named;
    }
    if (!document.contains("cards")) {
      named.push_back({-1, "", document["device"].value("path", "")});
      return named;
    }
    for (const auto& card : document["cards"]) {
      named.push_back({card["index"].is_null() ? -1 : card["index"].get<int>(),
                       card.value("identity", ""), card.value("node", "")});
    }
    return named;
  }

  fs::path host_;
};

TEST_F(HostCards, SelectionsNameCardsByIndexIdentityAllAndNode) {
  const std::string tav0 = node("tav0");
  const std::string tav1 = node("tav1");
  const std::string tav2 = node("tav2");
  const Named first{0, "0000:3b:00.0", tav1};
  const Named second{1, "0000:af:00.0", tav0};
  const Named third{2, "node-tav2", tav2};
  const struct {
    std::vector<std::string> devices;
    std::optional<std::string> visible;
    std::vector<Named> expected;  // a single card: only its node
  } cases[] = {
      // Without a list, the default node, below the host root.
      {{}, std::nullopt, {{-1, "", tav0}}},
      {{"--device", "0"}, std::nullopt, {{-1, "", tav1}}},
      {{"--device", "0000:af:00.0"}, std::nullopt, {{-1, "", tav0}}},
      {{"--device", tav2}, std::nullopt, {{-1, "", tav2}}},
      {{"--device", "all"}, std::nullopt, {first, second, third}},
      // In the order given, each keeping its index.
      {{"--device", "2", "--device", "0000:3b:00.0"}, std::nullopt, {third, first}},
      {{"--device", tav0, "--device", "2"}, std::nullopt, {second, third}},
      // A list renumbers in its own order; the default is its first card.
      {{"--device", "all"}, "node-tav2,0", {{0, "node-tav2", tav2}, {1, "0000:3b:00.0", tav1}}},
      {{}, "2,0000:af:00.0", {{-1, "", tav2}}},
      {{"--device", "1"}, "2,0000:af:00.0", {{-1, "", tav0}}},
      {{"--device", "0", "--device", "1"},
       "1,0",
       {{0, "0000:af:00.0", tav0}, {1, "0000:3b:00.0", tav1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.devices) + " visible " +
                 testing::PrintToString(c.visible));
    std::vector<std::string> args = {"app.tavexe", "--json"};
    args.insert(args.end(), c.devices.begin(), c.devices.end());
    const ProcessResult result = run_host(args, {{"TAV_VISIBLE_DEVICES", c.visible}});
    // Every card it opened failed at its mapping: a plain failure.
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(cards_of(result), c.expected);
    if (c.expected.size() == 1) {
      EXPECT_THAT(last_line(result.err),
                  StartsWith("error: card set-up on " + c.expected[0].node + ": "));
    } else {
      EXPECT_THAT(
          last_line(result.err),
          StartsWith(fmt::format("error: {0} of {0} cards failed: card ", c.expected.size())));
    }
  }
}

TEST_F(HostCards, SelectionErrorsAreUsageErrorsBeforeAnyCardIsOpened) {
  // Held, so that an open would say so instead of failing at the mapping.
  Holder holder(node("tav1"));
  ASSERT_TRUE(holder.locked());
  const struct {
    std::vector<std::string> devices;
    std::optional<std::string> visible;
    std::optional<std::string> emulator;
    std::string message;
  } cases[] = {
      {{"--device", "3"},
       std::nullopt,
       std::nullopt,
       "device \"3\" names no visible card (3 visible)"},
      {{"--device", "0000:3b:00.1"},
       std::nullopt,
       std::nullopt,
       "device \"0000:3b:00.1\" names no visible card"},
      {{"--device", "0", "--device", "0000:3b:00.0"},
       std::nullopt,
       std::nullopt,
       "device \"0000:3b:00.0\" names card 0000:3b:00.0 a second time"},
      {{"--device", "all", "--device", node("tav2")}, std::nullopt, std::nullopt, "a second time"},
      {{"--device", "1"}, "2", std::nullopt, "device \"1\" names no visible card (1 visible)"},
      {{"--device", node("tav0")},
       "2",
       std::nullopt,
       "not among the visible cards (TAV_VISIBLE_DEVICES)"},
      {{}, "0,3", std::nullopt, "TAV_VISIBLE_DEVICES entry \"3\""},
      {{}, "1,0000:af:00.0", std::nullopt, "TAV_VISIBLE_DEVICES entry \"0000:af:00.0\""},
      {{}, "", std::nullopt, "no card is visible (TAV_VISIBLE_DEVICES is empty)"},
      {{"--device", "all"}, "", std::nullopt, "device all: no card is visible"},
      // Several cards are each named by an index: a node that is no
      // visible card has none.
      {{"--device", "0", "--device", "/dev/null"},
       std::nullopt,
       std::nullopt,
       "device \"/dev/null\" is none of the visible cards"},
      // A recording answers as one card.
      {{"--device", "all"},
       std::nullopt,
       "replay=" + (dir_ / "none.tavrec").string(),
       "a recording answers as one card, and this run has 3; select one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.devices) + " visible " +
                 testing::PrintToString(c.visible));
    std::vector<std::string> args = {"app.tavexe"};
    args.insert(args.end(), c.devices.begin(), c.devices.end());
    const ProcessResult result =
        run_host(args, {{"TAV_VISIBLE_DEVICES", c.visible}, {"TAV_EMULATOR", c.emulator}});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("error: "));
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, testing::Not(HasSubstr("in use")));
  }
}

std::string holder_text(const Holder& holder) {
  return fmt::format("is in use by process {} (cardholder)", holder.pid());
}

TEST_F(HostCards, AHeldCardIsBusyAtOnceWithItsHolderNamed) {
  Holder holder(node("tav1"));
  ASSERT_TRUE(holder.locked());
  const ProcessResult result = run_host({"app.tavexe", "--device", "0000:3b:00.0"});
  EXPECT_EQ(result.exit_status, 4) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            fmt::format("error: card 0000:3b:00.0 ({}) {}\n", node("tav1"), holder_text(holder)));
}

TEST_F(HostCards, SeveralCardsExitFourOnlyWhenEveryFailureIsABusyCard) {
  Holder first(node("tav1"));
  Holder second(node("tav0"));
  ASSERT_TRUE(first.locked() && second.locked());
  const std::string card0 = fmt::format("card 0 (0000:3b:00.0, {})", node("tav1"));
  const std::string card1 = fmt::format("card 1 (0000:af:00.0, {})", node("tav0"));
  const std::string card2 = fmt::format("card 2 (node-tav2, {})", node("tav2"));
  const std::string busy0 =
      fmt::format("{}: busy: card 0000:3b:00.0 ({}) {}", card0, node("tav1"), holder_text(first));
  const std::string busy1 =
      fmt::format("{}: busy: card 0000:af:00.0 ({}) {}", card1, node("tav0"), holder_text(second));
  {
    const ProcessResult result = run_host({"app.tavexe", "--device", "0", "--device", "1"});
    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_THAT(lines(result.out), testing::UnorderedElementsAre(busy0, busy1));
    EXPECT_EQ(result.err, fmt::format("error: 2 of 2 cards failed: {}, {}\n", card0, card1));
  }
  {
    // The free card fails otherwise: that is a plain failure.
    const ProcessResult result = run_host({"app.tavexe", "--device", "all"});
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_THAT(lines(result.out), testing::UnorderedElementsAre(
                                       busy0, busy1,
                                       StartsWith(card2 + ": failed: card set-up on " +
                                                  node("tav2") + ": map configuration BAR: ")));
    EXPECT_EQ(result.err,
              fmt::format("error: 3 of 3 cards failed: {}, {}, {}\n", card0, card1, card2));
  }
}

TEST_F(HostCards, WaitingForACardSaysWhoHoldsItOnceAndTakesItWhenFreed) {
  const std::string waiting =
      fmt::format("tavrun: waiting for card 0000:3b:00.0 ({}), in use by ", node("tav1"));
  {
    // Held past the wait: busy in the end.
    Holder holder(node("tav1"));
    ASSERT_TRUE(holder.locked());
    const ProcessResult result =
        run_host({"app.tavexe", "--device", "0", "--wait-for-device", "1"});
    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_THAT(lines(result.err),
                ElementsAre(waiting + fmt::format("process {} (cardholder)", holder.pid()),
                            StartsWith("error: card 0000:3b:00.0")));
  }
  {
    // Freed during the wait: the run takes the card and goes on (to the
    // mapping, which these nodes refuse).
    Holder holder(node("tav1"), std::chrono::milliseconds(500));
    ASSERT_TRUE(holder.locked());
    const ProcessResult result =
        run_host({"app.tavexe", "--device", "0", "--wait-for-device", "30"});
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_THAT(lines(result.err),
                ElementsAre(waiting + fmt::format("process {} (cardholder)", holder.pid()),
                            StartsWith("error: card set-up on " + node("tav1") +
                                       ": map configuration BAR: ")));
  }
}

TEST_F(HostCards, AnInterruptStopsEveryCardsWait) {
  Holder first(node("tav1"));
  Holder second(node("tav0"));
  ASSERT_TRUE(first.locked() && second.locked());
  RunOptions options;
  options.environment = {{"TAV_HOST_ROOT", host_.string()},
                         {"TAV_LOG", "off"},
                         {"TAV_EMULATOR", std::nullopt},
                         {"TAV_VISIBLE_DEVICES", std::nullopt}};
  options.time_limit_seconds = 60;
  options.adjust = [](reattach_test::ProcessRequest& request) {
    // Once both cards' waits have begun.
    request.signals = {{SIGINT, "in use by process", std::chrono::milliseconds(300)}};
  };
  const ProcessResult result =
      run({"app.tavexe", "--device", "0", "--device", "1", "--wait-for-device", "50"}, options);
  EXPECT_EQ(result.exit_status, 130) << result.err;
  EXPECT_THAT(lines(result.out),
              testing::UnorderedElementsAre(
                  fmt::format("card 0 (0000:3b:00.0, {}): stopped", node("tav1")),
                  fmt::format("card 1 (0000:af:00.0, {}): stopped", node("tav0"))));
  EXPECT_EQ(last_line(result.err), "tavrun: interrupted by SIGINT");
}

TEST_F(HostCards, SeveralCardsRecordOneFileEach) {
  const fs::path recording = dir_ / "run.tavrec";
  const ProcessResult result = run_host({"app.tavexe", "--device", "2", "--device", "0"},
                                        {{"TAV_RECORD", recording.string()}});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_THAT(entries(dir_), testing::IsSupersetOf({"run.tavrec.0", "run.tavrec.2"}));
  EXPECT_FALSE(fs::exists(recording));
  EXPECT_FALSE(fs::exists(dir_ / "run.tavrec.1"));
  // Each holds its own card's open.
  for (const auto& [name, card] : {std::pair{"run.tavrec.0", "tav1"}, {"run.tavrec.2", "tav2"}}) {
    const Bytes bytes = read_file(dir_ / name);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_THAT(text, HasSubstr(node(card))) << name;
    EXPECT_THAT(text, testing::Not(HasSubstr(node(card == std::string("tav1") ? "tav2" : "tav1"))))
        << name;
  }
}

TEST_F(HostCards, ALeftoverPartialRecordingOfAnyCardRefusesTheRunBeforeAnyIsCreated) {
  const fs::path recording = dir_ / "run.tavrec";
  std::ofstream(dir_ / "run.tavrec.2.partial") << "left by a killed run";
  const ProcessResult result =
      run_host({"app.tavexe", "--device", "all"}, {{"TAV_RECORD", recording.string()}});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_THAT(result.err, HasSubstr("run.tavrec.2.partial: exists already"));
  for (const char* name : {"run.tavrec.0", "run.tavrec.0.partial", "run.tavrec.1"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }
}

}  // namespace
}  // namespace tavrun_test
