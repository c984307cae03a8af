// Bringing free cards up on a timer.
#include "bring_up_checks.hpp"

#include <condition_variable>
#include <mutex>

#include "checks.hpp"
#include "tav_log/log.hpp"

namespace tav_device_plugin {
namespace {

// Names the log target for the two events below, so they are filed with the plugin's other log
// lines.
constexpr std::string_view TARGET = "tav_device_plugin";

// Whether a process other than the checks holds the card now.
bool held(tav_driver::Platform& platform, const PluginCard& card) {
  // An emulated card has no node of its own, so its holder comes from the platform's served list,
  // matched by identity; no list, or no match, counts as not held.
  if (card.entry.emulated) {
    const auto served = platform.served_cards();
    if (!served) return false;
    for (const tav_driver::CardEntry& entry : *served) {
      if (entry.identity == card.id()) return entry.holder.has_value();
    }
    return false;
  }
  // A real card is held when node_holder finds a holder for its node.
  return tav_driver::node_holder(card.entry.node).has_value();
}

}  // namespace

BringUpChecks::BringUpChecks(Board& board, tav_driver::Platform& platform,
                             tavctl::Materials materials, std::chrono::seconds interval)
    : board_(board),
      platform_(platform),
      materials_(std::move(materials)),
      interval_(interval),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

void BringUpChecks::run(const std::stop_token& stop) {
  // A local mutex and condition_variable_any exist only for the wait below: with a stop token and
  // a predicate that is never true, only the interval running out or a stop request ends it.
  std::mutex mutex;
  std::condition_variable_any timer;
  while (!stop.stop_requested()) {
    // The check comes before the wait, so the first round runs as soon as the thread starts.
    check_all(stop);
    std::unique_lock lock(mutex);
    (void)timer.wait_for(lock, stop, interval_, [] { return false; });
  }
}

void BringUpChecks::check_all(const std::stop_token& stop) {
  // The loop walks a copy taken by snapshot(), so the scans may change the board meanwhile;
  // results go back by id.
  for (const DeviceState& state : board_.snapshot().devices) {
    if (stop.stop_requested()) return;
    if (!state.present || held(platform_, state.card)) continue;
    const tavctl::CardOutcome outcome =
        tavctl::check_card(state.card.entry, materials_, nullptr, &platform_);
    // A card taken between the look and the open is left as it was.
    if (outcome.stopped || outcome.status == tavctl::Status::Busy) continue;
    std::optional<std::string> failure;
    // A failure with no reason is still recorded, as "failed", so it can never read as a pass.
    if (outcome.status == tavctl::Status::Failed) failure = outcome.reason.value_or("failed");
    const bool failed = failure.has_value();
    // The reason is copied before `failure` is moved into the board, for the log line below.
    const std::string reason = failure.value_or("");
    // Only a change in health is logged, so a card that keeps failing warns once.
    if (!board_.record_bring_up(state.card.id(), std::move(failure))) continue;
    if (failed) {
      TAV_LOG_EVENT(tav_log::Level::Warn, TARGET, "card failed its bring-up: unhealthy",
                    tav_log::text("card", state.card.id()), tav_log::text("reason", reason));
    } else {
      TAV_LOG_EVENT(tav_log::Level::Info, TARGET, "card passed its bring-up: healthy again",
                    tav_log::text("card", state.card.id()));
    }
  }
}

}  // namespace tav_device_plugin
