// The broken hosts: the real driver's whole scenarios run through a
// platform that drops, alters or adds one access or request, each with the
// rule it breaks and the words of the reason that tell the rule's branch
// apart; and the card settings every rule must judge under.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/opened_card.hpp"
#include "host_scenario.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_driver::testing {

// Forwards everything to the card; a case's hooks see each request, store
// and load first and may change, drop or add to it.
class BreakingPlatform : public ForwardingPlatform {
 public:
  // Reaches the card through `inner` (the card itself, or a platform
  // around it such as a recorder).
  explicit BreakingPlatform(tav_emulator::Card& card) : BreakingPlatform(card, card) {}
  BreakingPlatform(tav_emulator::Card& card, Platform& inner)
      : ForwardingPlatform(inner), card_(card) {}

  enum class Action { Pass, Drop };

  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    fd_ = fd;
    const std::uint64_t n = ++request_counts_[request];
    if (on_request && on_request(request, n, argument) == Action::Drop) return 0;
    return inner().ioctl(fd, request, argument);
  }
  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    const std::uint32_t offset = offset_of(address);
    const std::uint64_t n = ++store_counts_[{offset, value}];
    const bool drop = on_store && on_store(offset, value, n) == Action::Drop;
    if (!drop) inner().store32(address, value);
    last_store_ = offset;
    last_was_store_ = true;
    if (after_store) after_store(offset, value);
  }
  int unmap(void* address, std::size_t length) override {
    const int done = inner().unmap(address, length);
    if (after_unmap) after_unmap();
    return done;
  }
  std::uint32_t load32(const volatile std::uint32_t* address) override {
    const std::uint32_t offset = offset_of(address);
    const bool after_store = last_was_store_;
    const std::uint32_t stored = last_store_;
    last_was_store_ = false;
    if (drop_load && drop_load(offset, after_store ? std::optional(stored) : std::nullopt)) {
      return 0;
    }
    const std::uint32_t value = inner().load32(address);
    if (after_load) after_load(offset, value);
    return value;
  }

  // Card-side access for the hooks: one store or load straight to the card.
  void card_store(std::uint32_t offset, std::uint32_t value) {
    inner().store32(register_at(offset), value);
  }
  std::uint32_t card_load(std::uint32_t offset) { return inner().load32(register_at(offset)); }
  // A store at any byte offset from the window, aligned or not.
  void card_store_at_byte(std::uint32_t byte_offset, std::uint32_t value) {
    inner().store32(
        reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(card_.window()) + byte_offset),
        value);
  }
  // One request straight to the card on the host's descriptor.
  int card_request(unsigned long number, std::uintptr_t argument = 0) {
    return inner().ioctl(fd_, number, argument);
  }

  // (request, occurrence from 1, argument that may be replaced)
  std::function<Action(unsigned long, std::uint64_t, std::uintptr_t&)> on_request;
  // (offset, value that may be replaced, occurrence of this offset and value from 1)
  std::function<Action(std::uint32_t, std::uint32_t&, std::uint64_t)> on_store;
  // (offset, the register stored just before when the access before was a
  // store): true drops the load, which then returns 0.
  std::function<bool(std::uint32_t, std::optional<std::uint32_t>)> drop_load;
  std::function<void(std::uint32_t, std::uint32_t)> after_load;
  std::function<void(std::uint32_t, std::uint32_t)> after_store;
  std::function<void()> after_unmap;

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
  int fd_ = -1;
};

using Action = BreakingPlatform::Action;

using Action = BreakingPlatform::Action;

using Bend = std::function<void(BreakingPlatform&)>;

struct BrokenHost {
  tav_emulator::Rule rule;
  const char* how;
  // What the reason says after "rule <name>: ", telling the branch apart.
  std::string reason;
  Bend bend;
  // The kernel driver's refusal the host sees (0: none it reports).
  int refused_with = 0;
  std::vector<Step> steps = reattach_scenario();
};

// Records the altered copies live in; they outlive each run.
struct AlteredRecords {
  std::array<std::byte, 4> secondary_id{};
  std::array<std::byte, 20> message{};
  std::array<std::byte, 16> mailbox_argument{};
  std::array<std::byte, 16> attach{};
};

std::vector<BrokenHost> broken_hosts(AlteredRecords& altered);

// Card settings every rule must judge under.
std::vector<std::pair<const char*, tav_emulator::Settings>> broken_settings();

// Runs `host` on a card made with `settings`; `around`, when given, is put
// between the breaking platform and the card.
ScenarioOutcome run_broken(
    const BrokenHost& host, tav_emulator::Settings settings,
    const std::function<std::unique_ptr<Platform>(tav_emulator::Card&)>& around = nullptr);

}  // namespace tav_driver::testing
