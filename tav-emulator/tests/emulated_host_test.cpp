// The emulated host of several cards: each call reaches the card it
// concerns, the cards are owned one descriptor at a time within the process,
// and each reports and traces as its own card.
#include "tav_emulator/emulated_host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tav_driver/device.hpp"
#include "tav_emulator/registers.hpp"
#include "tav_emulator/requests.hpp"
#include "tav_log/span_capture.hpp"

namespace tav_emulator {
namespace {

using namespace std::chrono_literals;

// A host built from TAV_EMULATOR's grammar, on virtual time. The binding
// rules are off: these tests drive the cards with bare accesses no host
// would make (the rules have their own tests, with the real host).
EmulatedHost make_host(const std::string& settings) {
  // Every host in these tests runs on the virtual clock with the binding rules off, whatever
  // settings the test gives.
  auto parsed = parse_host_settings(settings + ",virtual-clock,rules=off");
  EXPECT_TRUE(parsed.has_value()) << settings << ": " << parsed.error();
  // A parse failure fails the test, but the host is still built from default HostSettings so the
  // test can run on.
  return EmulatedHost(parsed.value_or(HostSettings{}));
}

// A descriptor opened and its window mapped on the host.
struct Opened {
  int fd = -1;
  volatile std::uint32_t* window = nullptr;
};
// The window is mapped only when the open succeeded; otherwise window stays nullptr.
Opened open_and_map(EmulatedHost& host, const std::string& node) {
  Opened opened;
  opened.fd = host.open(node.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(opened.fd, 0) << node << ": " << std::strerror(errno);
  if (opened.fd >= 0) {
    opened.window = static_cast<volatile std::uint32_t*>(host.map(opened.fd, WINDOW_SIZE));
  }
  return opened;
}

// Turns a -1 style result into its errno, and success into 0. It must be called straight after the
// call, before anything else can change errno.
int error_of(int result) { return result < 0 ? errno : 0; }

TEST(EmulatedHost, EachNodeOpensItsOwnCard) {
  EmulatedHost host = make_host("cards=3");
  std::vector<Opened> opened;
  // Opened in the order 2, 0, 1, so opened[i] is not card i: opened[0] is card 2, opened[1] is
  // card 0 and opened[2] is card 1.
  for (int i : {2, 0, 1}) opened.push_back(open_and_map(host, "/dev/tav" + std::to_string(i)));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(host.card(i).open_descriptors(), 1u) << i;
    EXPECT_EQ(host.card(i).open_mappings(), 1u) << i;
  }
  // Each window is its card's own; a store reaches that card only.
  for (std::size_t i = 0; i < opened.size(); ++i) {
    ASSERT_NE(opened[i].window, nullptr);
    // Stores 0xA0 + i through opened[i]; by the order above, card 2 gets 0xA0, card 0 gets 0xA1
    // and card 1 gets 0xA2.
    host.store32(opened[i].window + 0x100 / 4, 0xA0 + static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(host.card(2).reg(0x100), 0xA0u);
  EXPECT_EQ(host.card(0).reg(0x100), 0xA1u);
  EXPECT_EQ(host.card(1).reg(0x100), 0xA2u);
  EXPECT_EQ(host.load32(opened[1].window + 0x100 / 4), 0xA1u);
  // Requests go by descriptor.
  EXPECT_EQ(host.ioctl(opened[0].fd, REQ_ATTACH, 0), 0);
  EXPECT_EQ(host.card(2).trace().count_requests(REQ_ATTACH), 1u);
  EXPECT_EQ(host.card(0).trace().count_requests(REQ_ATTACH), 0u);
  for (const Opened& o : opened) {
    // const_cast strips the volatile qualifier, since unmap takes a plain pointer.
    EXPECT_EQ(host.unmap(const_cast<std::uint32_t*>(o.window), WINDOW_SIZE), 0);
    EXPECT_EQ(host.close(o.fd), 0);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(host.card(i).open_descriptors(), 0u) << i;
    EXPECT_EQ(host.card(i).open_mappings(), 0u) << i;
  }
}

TEST(EmulatedHost, CallsNoCardAnswersFail) {
  EmulatedHost host = make_host("cards=2");
  // Card nodes go 0 through N-1, so /dev/tav2 is out of range with two cards. The bare prefix
  // matches no card, and a null path gives EFAULT.
  EXPECT_EQ(error_of(host.open("/dev/tav2", O_RDWR)), ENOENT);
  EXPECT_EQ(error_of(host.open("/dev/tav", O_RDWR)), ENOENT);
  EXPECT_EQ(error_of(host.open(nullptr, O_RDWR)), EFAULT);
  // A descriptor the process opened itself is no card's.
  const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  // Every host call on a descriptor the host did not hand out fails with EBADF.
  EXPECT_EQ(error_of(host.lock(own)), EBADF);
  EXPECT_EQ(error_of(host.ioctl(own, REQ_ATTACH, 0)), EBADF);
  // map reports failure as nullptr and leaves the reason in errno.
  EXPECT_EQ(host.map(own, WINDOW_SIZE), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(error_of(host.close(own)), EBADF);
  EXPECT_EQ(::close(own), 0) << "the host must not have closed it";
  std::uint32_t elsewhere = 0;
  // An address that is not the start of any window is refused with EINVAL.
  EXPECT_EQ(error_of(host.unmap(&elsewhere, WINDOW_SIZE)), EINVAL);
  // A closed descriptor is forgotten.
  const int fd = host.open("/dev/tav1", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(host.close(fd), 0);
  EXPECT_EQ(error_of(host.ioctl(fd, REQ_ATTACH, 0)), EBADF);
  EXPECT_EQ(error_of(host.close(fd)), EBADF);
}

TEST(EmulatedHost, PerCardSettingsApplyToThatCardOnly) {
  // An "N:" prefix scopes a setting to card N. Card 1 refuses its first open with EIO, and card 2
  // reads 0x55 at 0x100 without any store.
  EmulatedHost host = make_host("cards=3,1:fail=open:1:EIO,2:stuck-register=0x100:0x55");
  EXPECT_EQ(error_of(host.open("/dev/tav1", O_RDWR)), EIO);
  const Opened zero = open_and_map(host, "/dev/tav0");
  const Opened two = open_and_map(host, "/dev/tav2");
  EXPECT_EQ(host.load32(zero.window + 0x100 / 4), 0u);
  EXPECT_EQ(host.load32(two.window + 0x100 / 4), 0x55u);
  // The refusal was the first open only.
  const int again = host.open("/dev/tav1", O_RDWR);
  EXPECT_GE(again, 0);
  EXPECT_EQ(host.close(again), 0);
  EXPECT_EQ(host.close(zero.fd), 0);
  EXPECT_EQ(host.close(two.fd), 0);
}

// A load just past the higher window lies outside every window; it returns all ones and faults
// only the card whose window lies below it.
TEST(EmulatedHost, AnAccessOutsideEveryWindowFaultsTheCardBelowIt) {
  EmulatedHost host = make_host("cards=2");
  const Opened zero = open_and_map(host, "/dev/tav0");
  const Opened one = open_and_map(host, "/dev/tav1");
  // Past the end of whichever window lies higher.
  const Opened& high = zero.window > one.window ? zero : one;
  const std::size_t high_index = &high == &zero ? 0 : 1;
  // WINDOW_SIZE/4 words from the start is the first word past the window.
  EXPECT_EQ(host.load32(high.window + WINDOW_SIZE / 4), 0xFFFFFFFFu);
  EXPECT_TRUE(host.card(high_index).faulted());
  EXPECT_FALSE(host.card(1 - high_index).faulted());
  EXPECT_EQ(host.close(zero.fd), 0);
  EXPECT_EQ(host.close(one.fd), 0);
}

TEST(EmulatedHost, ListsEveryCardWithItsHolder) {
  EmulatedHost host = make_host("cards=3");
  const int fd = host.open("/dev/tav1", O_RDWR);
  ASSERT_GE(fd, 0);
  // Locking makes this process the holder of card 1, and the listing must show a holder for that
  // card alone.
  ASSERT_EQ(host.lock(fd), 0);
  const auto cards = host.served_cards();
  ASSERT_TRUE(cards.has_value());
  ASSERT_EQ(cards->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const tav_driver::CardEntry& card = (*cards)[i];
    EXPECT_EQ(card.identity, Card::identity(i));
    EXPECT_EQ(card.node, "/dev/tav" + std::to_string(i));
    EXPECT_TRUE(card.emulated);
    EXPECT_EQ(card.holder.has_value(), i == 1) << i;
  }
  EXPECT_EQ((*cards)[1].holder->pid, ::getpid());
  EXPECT_EQ(host.close(fd), 0);
  // Closing the descriptor releases the hold.
  EXPECT_FALSE(host.served_cards()->at(1).holder.has_value());
}

TEST(EmulatedHost, ASecondOpenOfAHeldCardIsBusyNamingThisProcess) {
  EmulatedHost host = make_host("cards=2");
  // A second Device::open of a held card fails as Busy. The message names the card's identity and
  // node and the holding process.
  const auto cards = *host.served_cards();
  auto first = tav_driver::Device::open(cards[1], host, {});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = tav_driver::Device::open(cards[1], host, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), tav_driver::DriverError::Kind::Busy);
  const std::string said = second.error().display();
  EXPECT_NE(said.find("emulated-01 (/dev/tav1)"), std::string::npos) << said;
  EXPECT_NE(said.find("process " + std::to_string(::getpid())), std::string::npos) << said;
  // The refused open's descriptor is closed again, so only the first Device's descriptor stays
  // open.
  EXPECT_EQ(host.card(1).open_descriptors(), 1u) << "the refused open is closed again";
  // The other card is free.
  auto other = tav_driver::Device::open(cards[0], host, {});
  EXPECT_TRUE(other.has_value()) << other.error().display();
  // Once the holder lets go, the card opens.
  first = std::unexpected(tav_driver::DriverError::invalid("released"));
  auto third = tav_driver::Device::open(cards[1], host, {});
  EXPECT_TRUE(third.has_value()) << third.error().display();
}

TEST(EmulatedHost, CardsShareTheHostsClock) {
  EmulatedHost host = make_host("cards=2");
  // All cards read the host's one clock, so a host sleep moves every card's time.
  host.sleep(3ms);
  EXPECT_EQ(host.now(), 3ms);
  EXPECT_EQ(host.card(0).clock().now(), 3ms);
  EXPECT_EQ(host.card(1).now(), 3ms);
}

// A lone card's process name has no index, while with several cards each name carries the card's
// index.
TEST(EmulatedHost, EachCardTracesAsItsOwnProcess) {
  struct Case {
    const char* settings;
    std::vector<std::string> processes;  // by card
  };
  const std::vector<Case> cases = {
      {"cards=1", {"TAV card (emulated)"}},
      {"cards=3", {"TAV card 0 (emulated)", "TAV card 1 (emulated)", "TAV card 2 (emulated)"}},
  };
  for (const Case& c : cases) {
    EmulatedHost host = make_host(c.settings);
    tav_log::ScopedSpanCapture capture;
    std::vector<Opened> opened;
    for (std::size_t i = 0; i < host.size(); ++i) {
      opened.push_back(open_and_map(host, "/dev/tav" + std::to_string(i)));
      // Each card gets a store to HSP_SYNC_B and a load back, and the test expects exactly one
      // captured interval per card, in the order the cards were opened.
      host.store32(opened.back().window + HSP_SYNC_B / 4, 7);
      (void)host.load32(opened.back().window + HSP_SYNC_B / 4);
    }
    ASSERT_EQ(capture.intervals().size(), c.processes.size()) << c.settings;
    for (std::size_t i = 0; i < c.processes.size(); ++i) {
      EXPECT_EQ(capture.intervals()[i].process, c.processes[i]) << c.settings;
      EXPECT_EQ(host.card(i).trace_process(), c.processes[i]) << c.settings;
    }
    for (const Opened& o : opened) EXPECT_EQ(host.close(o.fd), 0);
  }
}

// mkdtemp fills in the XXXXXX in place. An empty path marks failure, and the destructor removes
// the whole tree, ignoring errors.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tav-host-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  // With exceptions off, unreadable or missing JSON gives a discarded value, so the checks below
  // fail instead of throwing.
  return nlohmann::json::parse(in, nullptr, false);
}

TEST(EmulatedHost, ReportHasOneEntryPerCard) {
  TemporaryDirectory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string all = dir.path() + "/all.json";
  const std::string one = dir.path() + "/one.json";
  {
    // The reports are read only after this block ends and the host is destroyed. Card 2 also
    // writes its own report.
    EmulatedHost host = make_host("cards=3,report=" + all + ",2:report=" + one);
    const Opened two = open_and_map(host, "/dev/tav2");
    // A misaligned store faults card 2.
    host.store32(
        reinterpret_cast<volatile std::uint32_t*>(reinterpret_cast<std::uintptr_t>(two.window) + 2),
        1);
    (void)open_and_map(host, "/dev/tav0");  // left open
  }
  const nlohmann::json report = read_json(all);
  ASSERT_TRUE(report.contains("cards")) << report.dump();
  ASSERT_EQ(report["cards"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const nlohmann::json& card = report["cards"][i];
    EXPECT_EQ(card["index"], i);
    EXPECT_EQ(card["identity"], Card::identity(i));
    EXPECT_EQ(card["node"], "/dev/tav" + std::to_string(i));
    EXPECT_EQ(card["faulted"], i == 2) << i;
    EXPECT_EQ(card["descriptors_open"], i == 1 ? 0 : 1) << i;
  }
  // A card's own report is in the one-card format.
  const nlohmann::json own = read_json(one);
  EXPECT_FALSE(own.contains("cards"));
  EXPECT_EQ(own["node"], "/dev/tav2");
  EXPECT_EQ(own["faulted"], true);
}

// Threads: cards driven at once from threads of their own, and threads
// contending for one card. Run under ThreadSanitizer in CI.
TEST(EmulatedHostThreads, CardsDrivenAtOnceKeepTheirOwnState) {
  // Each thread opens and locks its own card and waits at the latch until every card is ready. It
  // then stores and reloads a value with the card index in the top 8 bits and the round in the low
  // 24. mismatches has one slot per thread, so the threads share no counter.
  constexpr std::size_t CARDS = 4;
  constexpr std::uint32_t ROUNDS = 1000;
  EmulatedHost host = make_host("cards=4");
  std::latch start(CARDS);
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> mismatches(CARDS, 0);
  for (std::size_t i = 0; i < CARDS; ++i) {
    threads.emplace_back([&, i] {
      const Opened o = open_and_map(host, "/dev/tav" + std::to_string(i));
      if (o.window == nullptr || host.lock(o.fd) != 0) return;
      start.arrive_and_wait();
      for (std::uint32_t round = 0; round < ROUNDS; ++round) {
        const std::uint32_t value = static_cast<std::uint32_t>(i) << 24 | round;
        host.store32(o.window + 0x200 / 4, value);
        if (host.load32(o.window + 0x200 / 4) != value) ++mismatches[i];
        host.sleep(1us);
        // A listing reads every card's holder while the others work.
        if (round % 64 == 0) (void)host.served_cards();
      }
      (void)host.close(o.fd);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < CARDS; ++i) {
    EXPECT_EQ(mismatches[i], 0u) << i;
    EXPECT_EQ(host.card(i).trace().total_writes(), ROUNDS) << i;
    // The last stored value is the final round: for card i, i<<24 | 999.
    EXPECT_EQ(host.card(i).reg(0x200), static_cast<std::uint32_t>(i) << 24 | (ROUNDS - 1)) << i;
    EXPECT_FALSE(host.card(i).faulted()) << host.card(i).fault_reason();
  }
  // Each thread sleeps 1 µs per round on the shared virtual clock, so the sleeps add up to 4 ×
  // 1000 µs.
  EXPECT_EQ(host.now(), CARDS * ROUNDS * 1us);
}

// Four threads race to open and lock card 1. The `done` latch keeps every descriptor open until
// all locks have been asked, so exactly one lock succeeds and the rest get EWOULDBLOCK. A failed
// open leaves -1, which matches neither outcome and fails the check.
TEST(EmulatedHostThreads, ThreadsContendingForOneCardGetOneOwner) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 50;
  EmulatedHost host = make_host("cards=2");
  for (int round = 0; round < ROUNDS; ++round) {
    std::latch start(THREADS);
    std::latch done(THREADS);
    std::vector<int> results(THREADS, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const int fd = host.open("/dev/tav1", O_RDWR);
        if (fd >= 0) results[t] = error_of(host.lock(fd));
        done.arrive_and_wait();  // every lock is asked before any closes
        if (fd >= 0) (void)host.close(fd);
      });
    }
    for (std::thread& t : threads) t.join();
    int owners = 0;
    for (int r : results) {
      if (r == 0) {
        ++owners;
      } else {
        EXPECT_EQ(r, EWOULDBLOCK) << "round " << round;
      }
    }
    ASSERT_EQ(owners, 1) << "round " << round;
    // After every round, all descriptors are closed and card 1 has no holder.
    ASSERT_EQ(host.card(1).open_descriptors(), 0u);
    ASSERT_FALSE(host.served_cards()->at(1).holder.has_value());
  }
  // Card 0 was never touched, so its trace holds nothing.
  EXPECT_EQ(host.card(0).trace().entries().size(), 0u);
}

}  // namespace
}  // namespace tav_emulator
