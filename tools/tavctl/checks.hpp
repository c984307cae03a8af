// What health and validate do to one card, and what they found: the card
// opened (bring-up and configuration replay) and released, and for validate
// a load and invocations whose outputs are checked against the card's
// output formula.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "materials.hpp"
#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"
#include "tav_package/application.hpp"

namespace tavctl {

enum class Status : std::uint8_t { Passed, Failed, Busy };

// "passed", "failed", "busy".
std::string_view status_name(Status status);

struct CardOutcome {
  Status status = Status::Passed;
  // Why it failed or is busy; nullopt when it passed.
  std::optional<std::string> reason;
  // Busy: who holds it, as the open found it.
  std::optional<tav_driver::CardHolder> holder;
  std::chrono::nanoseconds took{0};
  // The check ended because a stop was requested.
  bool stopped = false;
};

// The application validate loads and the calls it invokes, in order.
struct Workload {
  tav_package::Application application;
  std::vector<std::string> calls;
};

// The 64-tile package and its "run" call (quick), or the 2048-tile
// canonical package and every call (full); the error is the writer's.
[[nodiscard]] std::expected<Workload, std::string> make_workload(Level level);

// Opens `card` through `platform` (nullptr: the process platform), replays
// the configuration, runs `workload` when given, and releases the card.
CardOutcome check_card(const tav_driver::CardEntry& card, const Materials& materials,
                       const Workload* workload, tav_driver::Platform* platform = nullptr);

}  // namespace tavctl
