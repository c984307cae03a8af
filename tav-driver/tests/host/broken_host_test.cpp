// The emulated card holds the host to every binding rule: the real driver
// runs the whole scenario (bring-up, replay, load, session start, two
// re-attachments, three calls) through a platform that drops, alters or
// adds one access or request, and the card must fault with the reason that
// names the rule broken. The unbroken driver faults nothing, and each rule
// judged something in its run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/opened_card.hpp"
#include "tav_driver/host_data.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_driver/loader.hpp"
#include "tav_driver/requests.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_emulator/rules.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"

namespace tav_driver::testing {
namespace {

using ::testing::StartsWith;

// Forwards everything to the card; a case's hooks see each request, store
// and load first and may change, drop or add to it.
class BreakingPlatform : public ForwardingPlatform {
 public:
  explicit BreakingPlatform(tav_emulator::Card& card) : ForwardingPlatform(card), card_(card) {}

  enum class Action { Pass, Drop };

  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    const std::uint64_t n = ++request_counts_[request];
    if (on_request && on_request(request, n, argument) == Action::Drop) return 0;
    return inner_.ioctl(fd, request, argument);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    const std::uint32_t offset = offset_of(address);
    const std::uint64_t n = ++store_counts_[{offset, value}];
    const bool drop = on_store && on_store(offset, value, n) == Action::Drop;
    if (!drop) inner_.store32(address, value);
    last_store_ = offset;
    last_was_store_ = true;
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    const std::uint32_t offset = offset_of(address);
    const bool after_store = last_was_store_;
    const std::uint32_t stored = last_store_;
    last_was_store_ = false;
    if (drop_load && drop_load(offset, after_store ? std::optional(stored) : std::nullopt)) {
      return 0;
    }
    const std::uint32_t value = inner_.load32(address);
    if (after_load) after_load(offset, value);
    return value;
  }

  // Card-side access for the hooks: one store or load straight to the card.
  void card_store(std::uint32_t offset, std::uint32_t value) {
    inner_.store32(register_at(offset), value);
  }
  std::uint32_t card_load(std::uint32_t offset) { return inner_.load32(register_at(offset)); }

  // (request, occurrence from 1, argument that may be replaced)
  std::function<Action(unsigned long, std::uint64_t, std::uintptr_t&)> on_request;
  // (offset, value that may be replaced, occurrence of this offset and value from 1)
  std::function<Action(std::uint32_t, std::uint32_t&, std::uint64_t)> on_store;
  // (offset, the register stored just before when the access before was a
  // store): true drops the load, which then returns 0.
  std::function<bool(std::uint32_t, std::optional<std::uint32_t>)> drop_load;
  std::function<void(std::uint32_t, std::uint32_t)> after_load;

 private:
  std::uint32_t offset_of(const volatile std::uint32_t* address) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                      reinterpret_cast<std::uintptr_t>(card_.window()));
  }
  volatile std::uint32_t* register_at(std::uint32_t offset) const {
    return reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(card_.window()) + offset);
  }

  tav_emulator::Card& card_;
  std::map<unsigned long, std::uint64_t> request_counts_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> store_counts_;
  std::uint32_t last_store_ = 0;
  bool last_was_store_ = false;
};

const tav_package::Application& application() {
  static const tav_package::Application app = [] {
    tav_fixtures::CanonicalOptions options;
    options.tiles = 64;
    tav_package::Application made = tav_fixtures::canonical_application(options);
    EXPECT_TRUE(tav_emulator::place_host_exchange_descriptor(made).has_value());
    return made;
  }();
  return app;
}

// The tool's whole scenario; the first error ends it.
std::expected<void, DriverError> run_scenario(const Device& device) {
  if (auto done = device.initialize(); !done) return done;
  if (auto done = device.replay_configuration(tav_fixtures::r340_init_image()); !done) return done;
  {
    const auto elf = tav_fixtures::bootloader_elf();
    if (!elf) return std::unexpected(DriverError::invalid("no bootloader fixture"));
    auto loader = Loader::create(device, *elf);
    if (!loader) return std::unexpected(loader.error());
    if (auto done = loader->load(application(), 23); !done) return done;
  }
  auto session = HostSession::create(device, application().host_exchange);
  if (!session) return std::unexpected(session.error());
  if (auto done = session->start(); !done) return done;
  for (int i = 0; i < 2; ++i) {
    if (auto done = session->attach(); !done) return done;
  }
  for (const char* name : {"initialize", "run", "run"}) {
    const auto call = std::ranges::find(application().host_exchange.calls, std::string(name),
                                        &tav_package::HostCall::name);
    if (call == application().host_exchange.calls.end()) {
      return std::unexpected(DriverError::invalid("no such call"));
    }
    std::vector<std::uint8_t> input(host_data_size(call->inputs), 0);
    if (auto output = session->invoke(name, input); !output) {
      return std::unexpected(output.error());
    }
  }
  return {};
}

struct Outcome {
  std::unique_ptr<tav_emulator::Card> card;
  std::expected<void, DriverError> result;
};

// Opens the device through the platform (bent by `bend`), runs the
// scenario and closes everything, so faults during teardown count too.
Outcome run_bent(const std::function<void(BreakingPlatform&)>& bend,
                 tav_emulator::Settings settings = {}) {
  settings.trace_limit = 0;  // a faulted card makes the host poll for 10 (virtual) seconds
  Outcome out{tav_emulator::make_card(settings), {}};
  BreakingPlatform platform(*out.card);
  if (bend) bend(platform);
  auto device = Device::open(out.card->settings().node, platform);
  if (!device) {
    out.result = std::unexpected(device.error());
    return out;
  }
  out.result = run_scenario(*device);
  return out;
}

using Action = BreakingPlatform::Action;

// Copies `N` bytes of the host's record, for a case that alters them.
template <std::size_t N>
std::array<std::byte, N> record_at(std::uintptr_t address) {
  std::array<std::byte, N> bytes{};
  std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), N);
  return bytes;
}

void put32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}
std::uint32_t get32(const std::byte* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return v;
}

constexpr std::uint32_t CCSR = 0x2000;
constexpr std::uint32_t HSP_A = 0x302C;
constexpr std::uint32_t HSP_B = 0x3030;
constexpr std::uint32_t PREPARE = 0x3044;

struct BrokenHost {
  tav_emulator::Rule rule;
  const char* how;
  std::function<void(BreakingPlatform&)> bend;
  tav_emulator::Settings settings = {};
};

// Records the altered copies live in; they outlive each run.
struct AlteredRecords {
  std::array<std::byte, 4> secondary_id{};
  std::array<std::byte, 20> message{};
  std::array<std::byte, 16> mailbox_argument{};
  std::array<std::byte, 16> attach{};
};

std::vector<BrokenHost> broken_hosts(AlteredRecords& altered) {
  using tav_emulator::Rule;
  tav_emulator::Settings slow_answers;
  slow_answers.latency.reads = 2;
  // Drops the `n`-th store of `value` to `offset`.
  const auto drop_store = [](std::uint32_t offset, std::uint32_t value, std::uint64_t n) {
    return [=](BreakingPlatform& p) {
      p.on_store = [=](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
        return o == offset && v == value && (n == 0 || k == n) ? Action::Drop : Action::Pass;
      };
    };
  };
  // Stores `to` instead of the `n`-th store of `value` to `offset`.
  const auto alter_store = [](std::uint32_t offset, std::uint32_t value, std::uint64_t n,
                              std::uint32_t to) {
    return [=](BreakingPlatform& p) {
      p.on_store = [=](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
        if (o == offset && v == value && k == n) v = to;
        return Action::Pass;
      };
    };
  };
  // Drops the `n`-th request `number`, answering success.
  const auto drop_request = [](unsigned long number, std::uint64_t n) {
    return [=](BreakingPlatform& p) {
      p.on_request = [=](unsigned long r, std::uint64_t k, std::uintptr_t&) {
        return r == number && k == n ? Action::Drop : Action::Pass;
      };
    };
  };
  // Drops the first read of `offset` made right after a store to `after`.
  const auto drop_read_back = [](std::uint32_t offset, std::uint32_t after, int skip = 0) {
    return [=](BreakingPlatform& p) {
      auto seen = std::make_shared<int>(0);
      p.drop_load = [=](std::uint32_t o, std::optional<std::uint32_t> stored) {
        return o == offset && stored == after && (*seen)++ == skip;
      };
    };
  };
  const std::uint32_t xb3 = 0x5404 + 3 * 0x400;
  const std::uint32_t xb12 = 0x1B804 + 4 * 0x400;
  const std::uint32_t xb_operational_high = 0x2 | (1u << 3) | (1u << 9) | (1u << 15) | (1u << 21);

  return {
      {Rule::RequestArgument, "start monitoring with argument 1",
       [](BreakingPlatform& p) {
         p.on_request = [](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_START_MONITORING) argument = 1;
           return Action::Pass;
         };
       }},
      {Rule::SecondaryId, "secondary ID 7",
       [&altered](BreakingPlatform& p) {
         p.on_request = [&altered](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_SET_SECONDARY_ID) {
             put32(altered.secondary_id.data(), 7);
             argument = reinterpret_cast<std::uintptr_t>(altered.secondary_id.data());
           }
           return Action::Pass;
         };
       }},
      {Rule::MailboxMessage, "reset request with word 1 set",
       [&altered](BreakingPlatform& p) {
         p.on_request = [&altered](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r != REQUEST_ICU_MAILBOX) return Action::Pass;
           altered.mailbox_argument = record_at<16>(argument);
           std::uint64_t sent = 0;
           std::memcpy(&sent, altered.mailbox_argument.data(), 8);
           altered.message = record_at<20>(static_cast<std::uintptr_t>(sent));
           put32(altered.message.data() + 4, 1);
           const auto moved = reinterpret_cast<std::uint64_t>(altered.message.data());
           std::memcpy(altered.mailbox_argument.data(), &moved, 8);
           argument = reinterpret_cast<std::uintptr_t>(altered.mailbox_argument.data());
           return Action::Pass;
         };
       }},
      {Rule::BringUpOrder, "accumulate errors dropped", drop_request(REQUEST_ACCUMULATE_ERRORS, 1)},
      {Rule::ReplayReadBack, "first CCSR read-back of the replay dropped",
       [](BreakingPlatform& p) {
         p.drop_load = [](std::uint32_t o, std::optional<std::uint32_t> stored) {
           return o == CCSR && stored && *stored != CCSR;
         };
       }},
      {Rule::CcsrReadBack, "CCSR read-back after the guard's CCSR write dropped",
       drop_read_back(CCSR, CCSR)},
      // A wait on the same register would pass for the read-back; the clear
      // of 0x302C is followed by the clear of 0x3030 instead.
      {Rule::MarkReadBack, "read-back of the replay's clear of 0x302c dropped",
       drop_read_back(HSP_A, HSP_A)},
      {Rule::MarkUnanswered, "first batch mark written twice",
       [](BreakingPlatform& p) {
         auto repeated = std::make_shared<bool>(false);
         auto marked = std::make_shared<bool>(false);
         p.on_store = [marked](std::uint32_t o, std::uint32_t& v, std::uint64_t) {
           if (o == HSP_A && v == 1) *marked = true;
           return Action::Pass;
         };
         p.after_load = [&p, repeated, marked](std::uint32_t o, std::uint32_t) {
           if (o != HSP_A || !*marked || *repeated) return;
           *repeated = true;  // right after the read-back, the same mark again
           p.card_store(HSP_A, 1);
           (void)p.card_load(HSP_A);
         };
       },
       slow_answers},
      {Rule::GuardParked, "primary restore of exchange buffer 3 dropped", drop_store(xb3, 0x2, 1)},
      {Rule::GuardRestored, "every restore of exchange buffer 12 dropped",
       drop_store(xb12, xb_operational_high, 0)},
      {Rule::TransportAttached, "transport attached 4 KiB short",
       [&altered](BreakingPlatform& p) {
         p.on_request = [&altered](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r != REQUEST_ATTACH_BUFFER) return Action::Pass;
           altered.attach = record_at<16>(argument);
           if (get32(altered.attach.data()) == 0 && get32(altered.attach.data() + 4) == 0x2842000) {
             put32(altered.attach.data() + 4, 0x2841000);
             argument = reinterpret_cast<std::uintptr_t>(altered.attach.data());
           }
           return Action::Pass;
         };
       }},
      {Rule::TransportPrepared, "0x3044 write before the transport attach dropped",
       drop_store(PREPARE, 0x800, 1)},
      {Rule::ImageFrames, "slot 5 says 16 frames",
       [](BreakingPlatform& p) {
         auto transport = std::make_shared<std::uint64_t>(0);
         p.on_request = [transport](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_ATTACH_BUFFER) {
             const auto record = record_at<16>(argument);
             if (get32(record.data()) == 0) std::memcpy(transport.get(), record.data() + 8, 8);
           }
           return Action::Pass;
         };
         p.on_store = [transport](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
           if (o == HSP_A && v == 1 && k == 1 && *transport != 0) {
             put32(reinterpret_cast<std::byte*>(*transport) + 5 * 8 + 4, 16);
           }
           return Action::Pass;
         };
       }},
      {Rule::SentinelWait, "a mark between the last batch and the sentinel wait",
       [](BreakingPlatform& p) {
         auto zero_reads = std::make_shared<int>(0);
         auto marked = std::make_shared<bool>(false);
         p.on_store = [marked](std::uint32_t o, std::uint32_t& v, std::uint64_t) {
           if (o == HSP_A && v == 1) *marked = true;
           return Action::Pass;
         };
         // The read-back, then the batch wait's read: then one more mark.
         p.after_load = [&p, zero_reads, marked](std::uint32_t o, std::uint32_t value) {
           if (o != HSP_A || !*marked || value != 0) return;
           if (++*zero_reads == 2) {
             p.card_store(HSP_A, 1);
             (void)p.card_load(HSP_A);
           }
         };
       }},
      {Rule::StartupPrepared, "0x3044 write before the startup mark dropped",
       drop_store(PREPARE, 0x800, 2)},
      {Rule::StartupMark, "startup mark 5", alter_store(HSP_A, 1, 3, 5)},
      {Rule::StartupOrder, "the wait for 0x3030 after the startup mark skipped",
       [](BreakingPlatform& p) {
         auto startup = std::make_shared<bool>(false);
         p.on_store = [startup](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
           if (o == HSP_A && v == 1 && k == 3) *startup = true;
           return Action::Pass;
         };
         p.drop_load = [startup](std::uint32_t o, std::optional<std::uint32_t>) {
           return o == HSP_B && *startup;
         };
       }},
      {Rule::PagePrepared, "0x3044 write before the second page attach dropped",
       drop_store(PREPARE, 0x800, 4)},
      {Rule::Acknowledgement, "first acknowledgement 2", alter_store(HSP_B, 1, 1, 2)},
      {Rule::Reattach, "detach-all of the first re-attachment dropped",
       drop_request(REQUEST_DETACH_ALL_BUFFERS, 2)},
  };
}

TEST(BrokenHost, CleanRunFaultsNothingAndEveryRuleJudgedItsPart) {
  Outcome clean = run_bent(nullptr);
  ASSERT_TRUE(clean.result.has_value()) << clean.result.error().debug();
  EXPECT_FALSE(clean.card->faulted()) << clean.card->fault_reason();
  const nlohmann::ordered_json rules = clean.card->report()["rules"];
  EXPECT_EQ(rules["checking"], true);
  EXPECT_TRUE(rules["broken"].is_null());
  for (std::size_t i = 0; i < tav_emulator::RULE_COUNT; ++i) {
    const std::string name(tav_emulator::rule_name(static_cast<tav_emulator::Rule>(i)));
    EXPECT_GT(rules["checked"][name].get<std::uint64_t>(), 0u) << name;
  }
}

TEST(BrokenHost, CardNamesTheRuleEachBrokenHostBreaks) {
  AlteredRecords altered;
  for (const BrokenHost& host : broken_hosts(altered)) {
    const std::string name(tav_emulator::rule_name(host.rule));
    Outcome broken = run_bent(host.bend, host.settings);
    EXPECT_THAT(broken.card->fault_reason(), StartsWith("rule " + name + ": ")) << host.how;
    EXPECT_EQ(broken.card->report()["rules"]["broken"], name) << host.how;
  }
}

TEST(BrokenHost, KernelRefusesRequestsThatBreakARule) {
  AlteredRecords altered;
  for (const BrokenHost& host : broken_hosts(altered)) {
    if (host.rule > tav_emulator::Rule::BringUpOrder) continue;
    Outcome broken = run_bent(host.bend, host.settings);
    ASSERT_FALSE(broken.result.has_value()) << host.how;
    EXPECT_THAT(broken.result.error().debug(), ::testing::HasSubstr("code: 22")) << host.how;
  }
}

TEST(BrokenHost, WithoutRuleCheckingNoRuleIsNamed) {
  AlteredRecords altered;
  for (const BrokenHost& host : broken_hosts(altered)) {
    tav_emulator::Settings settings = host.settings;
    settings.check_rules = false;
    Outcome broken = run_bent(host.bend, settings);
    for (const std::string& reason : broken.card->fault_reasons()) {
      EXPECT_THAT(reason, ::testing::Not(StartsWith("rule "))) << host.how;
    }
    EXPECT_EQ(broken.card->report()["rules"]["checking"], false);
  }
}

}  // namespace
}  // namespace tav_driver::testing
