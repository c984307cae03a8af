// Test helpers for host sessions: the complete emulated card with a device
// opened on it, small host exchanges, and platforms that bend single calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav_driver/device.hpp"
#include "tav_driver/host_session.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/host_model.hpp"
#include "tav_fixtures/host_call.hpp"
#include "tav_package/application.hpp"
#include "../common/opened_card.hpp"

namespace tav_driver::testing {

using tav_fixtures::make_call;
using tav_fixtures::slice;

// Three pages: the command page 0 (64 bytes), page 1 for whole calls
// (4096 bytes) and page 2 (256 bytes) shared by a streaming call's inputs
// and outputs; attached in the order 2, 0, 1.
//   "run":   16 input bytes in two slices, 16 output bytes, 2 phases
//   "init":  no input, 4 output bytes, 3 phases (odd: one extra ack)
//   "stream": inputs [0,8) and [8,16) of page 2 in two batches, outputs
//            over the same bytes in two batches, 7 phases
inline tav_package::HostExchange small_exchange() {
  tav_package::HostExchange exchange;
  exchange.startup_mark = 7;
  exchange.command_page = 0;
  exchange.command_offset = 8;
  exchange.pages = {{0, 64}, {1, 4096}, {2, 256}};
  exchange.attach_order = {2, 0, 1};
  exchange.calls = {
      make_call("run", 2, 2, {slice(1, 0, 0, 10), slice(1, 16, 10, 6)}, {2},
                {slice(1, 512, 0, 8), slice(1, 600, 8, 8)}, {2}),
      make_call("init", 1, 3, {}, {}, {slice(1, 1024, 0, 4)}, {1}),
      make_call("stream", 3, 7, {slice(2, 0, 0, 8), slice(2, 8, 8, 8)}, {1, 2},
                {slice(2, 0, 0, 8), slice(2, 8, 8, 8)}, {1, 2}),
  };
  return exchange;
}

inline std::vector<std::uint8_t> bytes_from(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + 7 * i);
  return out;
}

// Passes every call to the card; tests bend the one they need.
class BendingPlatform : public ForwardingPlatform {
 public:
  explicit BendingPlatform(tav_emulator::Card& card) : ForwardingPlatform(card), card_(card) {}

  void store32(volatile std::uint32_t* address, std::uint32_t value) override {
    card_.store32(address, value);
    if (after_store) after_store(offset_of(address), value);
  }
  void sleep(std::chrono::nanoseconds duration) override {
    if (record_sleeps) {
      sleeps.push_back(duration);
    } else {
      card_.sleep(duration);
    }
  }

  std::uint32_t offset_of(const volatile std::uint32_t* address) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                      reinterpret_cast<std::uintptr_t>(card_.window()));
  }

  // Called after each store reached the card, with its register offset.
  std::function<void(std::uint32_t, std::uint32_t)> after_store;
  // Sleeps are recorded instead of passed on (the clock does not move).
  bool record_sleeps = false;
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  tav_emulator::Card& card_;
};

// The complete emulated card on virtual time, reached through a
// BendingPlatform, with a device opened on it.
struct HostCard : OpenedCard<BendingPlatform> {
  explicit HostCard(tav_emulator::Settings settings = {})
      : OpenedCard(tav_emulator::make_card(settings)) {}

  tav_emulator::HostExchangeModel& model() const {
    return *card->find_peripheral<tav_emulator::HostExchangeModel>();
  }

  // A session on this card, or a test failure.
  std::optional<HostSession> session(tav_package::HostExchange exchange) const {
    std::expected<HostSession, DriverError> made = HostSession::create(dev(), std::move(exchange));
    if (!made) {
      ADD_FAILURE() << "creating the session failed: " << made.error().debug();
      return std::nullopt;
    }
    return std::move(*made);
  }
};

// Teaches the card `layout` (as a loaded descriptor would), then makes a
// session on `exchange`.
inline std::optional<HostSession> learnt_session(const HostCard& card,
                                                 const tav_package::HostExchange& layout,
                                                 const tav_package::HostExchange& exchange) {
  card.model().learn(layout);
  return card.session(exchange);
}

}  // namespace tav_driver::testing
