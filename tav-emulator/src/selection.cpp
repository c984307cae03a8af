// Selecting the emulated card for the whole process from TAV_EMULATOR.
#include "tav_emulator/selection.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "tav_emulator/emulated_host.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_log/log.hpp"
#include "tav_os/os_error.hpp"

namespace tav_emulator {
namespace {

// Owns the selected card until release or process exit; the card's
// destructor writes its report. A child of fork that exits holds a copy of
// its parent's card: the report is the parent's to write, so the child
// leaves the copy alone.
struct Selected {
  std::unique_ptr<Card> card;
  std::unique_ptr<EmulatedHost> host;
  pid_t owner = 0;
  ~Selected() {
    if (!card && !host) return;
    tav_driver::set_process_platform(nullptr);
    if (::getpid() != owner) {
      (void)card.release();
      (void)host.release();
    }
  }
};

Selected& selected() {
  static Selected holder;
  return holder;
}

}  // namespace

std::expected<bool, std::string> select_from_environment() {
  const char* raw = std::getenv("TAV_EMULATOR");
  if (raw == nullptr || *raw == '\0') return false;
  const std::string_view value(raw);
  if (value.starts_with("replay=")) return false;  // a recording plays the card (tav_record)
  auto settings = parse_host_settings(value);
  if (!settings) {
    return std::unexpected(fmt::format("invalid TAV_EMULATOR value {}: {}",
                                       tav_os::debug_quoted(value), settings.error()));
  }
  Selected& holder = selected();
  if (settings->count) {
    auto host = std::make_unique<EmulatedHost>(std::move(*settings));
    tav_driver::set_process_platform(host.get());
    holder.card.reset();
    holder.host = std::move(host);
  } else {
    auto card = make_card(settings->cards.front());
    tav_driver::set_process_platform(card.get());
    holder.host.reset();
    holder.card = std::move(card);
  }
  holder.owner = ::getpid();
  TAV_LOG_EVENT(tav_log::Level::Warn, "tav_emulator", "using the emulated TAV card",
                tav_log::text("settings", value));
  return true;
}

Card* selected_card() { return selected_card(0); }

Card* selected_card(std::size_t index) {
  Selected& holder = selected();
  if (holder.host) return index < holder.host->size() ? &holder.host->card(index) : nullptr;
  return index == 0 ? holder.card.get() : nullptr;
}

EmulatedHost* selected_host() { return selected().host.get(); }

void release_selection() {
  Selected& holder = selected();
  if (!holder.card && !holder.host) return;
  tav_driver::set_process_platform(nullptr);
  holder.card.reset();
  holder.host.reset();
}

}  // namespace tav_emulator
