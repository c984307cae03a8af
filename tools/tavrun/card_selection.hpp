// Which cards a run goes on: --device selections resolved among the
// visible cards (TAV_VISIBLE_DEVICES, TAV_HOST_ROOT), each with its index.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"

namespace tavrun {

struct SelectedCard {
  tav_driver::CardEntry card;
  // Its position among the visible cards; nullopt for a node path that is
  // none of them (one card only).
  std::optional<std::size_t> index;
};

// The cards `options` names, in order, each once, reached through
// `platform`; no --device: the default card. Opens nothing. The error is a
// usage error's text: a TAV_VISIBLE_DEVICES or --device entry that names no
// card, a card named twice, or, with several cards, a node path that is no
// visible card (its outputs and recording are named by an index).
[[nodiscard]] std::expected<std::vector<SelectedCard>, std::string> select_cards(
    const Options& options, tav_driver::Platform& platform);

// "card 1 (0000:3b:00.0, /dev/tav3)"; without an index "card 0000:3b:00.0 (/dev/tav3)".
std::string card_label(const SelectedCard& selected);

}  // namespace tavrun
