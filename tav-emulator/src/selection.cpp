// Selecting the emulated card for the whole process from TAV_EMULATOR.
#include "tav_emulator/selection.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "tav_emulator/factory.hpp"
#include "tav_log/log.hpp"

namespace tav_emulator {
namespace {

// Owns the selected card until release or process exit; the card's
// destructor writes its report.
struct Selected {
  std::unique_ptr<Card> card;
  ~Selected() {
    if (card) tav_driver::set_process_platform(nullptr);
  }
};

Selected& selected() {
  static Selected holder;
  return holder;
}

}  // namespace

bool select_from_environment() {
  const char* raw = std::getenv("TAV_EMULATOR");
  if (raw == nullptr || *raw == '\0') return false;
  const std::string_view value(raw);
  if (value.starts_with("replay=")) return false;  // a recording plays the card (tav_record)
  auto settings = parse_settings(value);
  if (!settings) {
    // A mistyped setting must not run a silently different scenario.
    TAV_LOG_EVENT(tav_log::Level::Error, "tav_emulator",
                  "invalid TAV_EMULATOR settings; emulated card not installed",
                  tav_log::text("settings", value), tav_log::text("error", settings.error()));
    return false;
  }
  auto card = make_card(*settings);
  Selected& holder = selected();
  tav_driver::set_process_platform(card.get());
  holder.card = std::move(card);
  TAV_LOG_EVENT(tav_log::Level::Warn, "tav_emulator", "using the emulated TAV card",
                tav_log::text("settings", value));
  return true;
}

Card* selected_card() { return selected().card.get(); }

void release_selection() {
  Selected& holder = selected();
  if (!holder.card) return;
  tav_driver::set_process_platform(nullptr);
  holder.card.reset();
}

}  // namespace tav_emulator
