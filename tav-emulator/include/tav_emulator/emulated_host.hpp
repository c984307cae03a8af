// An emulated host of several cards: N independent emulated cards at
// /dev/tav0 ... /dev/tav<N-1>, served through one platform that hands each
// call to the card it concerns (by node, descriptor or window address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav_driver/platform.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/clock.hpp"
#include "tav_emulator/descriptor_table.hpp"
#include "tav_emulator/settings.hpp"

namespace tav_emulator {

// Threads: the cards share nothing but the clock (atomic), and the dispatch
// takes no lock: the node list and the windows are fixed when the host is
// built, and the descriptor table is read lock-free. Each card serialises its
// own calls (Card), so different cards run from different threads at once,
// and threads contending for one card get one owner.
class EmulatedHost final : public tav_driver::Platform {
 public:
  // Builds every card of `settings` with every model; all share one clock
  // (the mode of the first card's settings, which the grammar keeps the
  // same for all).
  explicit EmulatedHost(HostSettings settings);
  // Writes the report of every card when asked for; each card then writes
  // its own report if it has one.
  ~EmulatedHost() override;
  EmulatedHost(const EmulatedHost&) = delete;
  EmulatedHost& operator=(const EmulatedHost&) = delete;

  std::size_t size() const { return cards_.size(); }
  Card& card(std::size_t index) { return *cards_.at(index); }
  const Card& card(std::size_t index) const { return *cards_.at(index); }
  const HostSettings& settings() const { return settings_; }
  Clock& clock() { return *clock_; }

  // --- The platform port. A path that is no card's node fails with ENOENT,
  // a descriptor no card gave with EBADF.
  int open(const char* path, int flags) override;
  int lock(int fd) override;
  void* map(int fd, std::size_t length) override;
  // The card whose window holds `address` (EINVAL when none does).
  int unmap(void* address, std::size_t length) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  // An access goes to the card whose window holds it; one outside every
  // window goes to the card whose window lies below it (an overrun of that
  // window), or to card 0, which faults it as any card does.
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;
  // Every card in index order, each held by this process while one of its
  // descriptors holds its lock.
  std::optional<std::vector<tav_driver::CardEntry>> served_cards() override;

  // {"cards": [...]}: each card's report after its "index" and "identity".
  nlohmann::ordered_json report() const;
  // Writes report() to `path`; false (said on the log) when it cannot.
  [[nodiscard]] bool write_report(const std::string& path) const;

 private:
  Card& card_at(std::uintptr_t address) const;

  HostSettings settings_;
  std::shared_ptr<Clock> clock_;
  std::vector<std::unique_ptr<Card>> cards_;
  // Each window's first address and its card, in address order.
  std::vector<std::pair<std::uintptr_t, Card*>> windows_;
  DescriptorTable descriptors_;
};

}  // namespace tav_emulator
