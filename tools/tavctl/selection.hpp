// The cards a tavctl command works on: the visible cards, narrowed by the
// selections on its command line, each with its index among the visible
// cards and whether the user named it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"

namespace tavctl {

struct SelectedCard {
  tav_driver::CardEntry card;
  // Its index among the visible cards; nullopt for a node path outside them.
  std::optional<std::size_t> index;
  // Named by a selection (an index, an identity or a node), not only by
  // `all` or the default: held by another process, it ends the run busy.
  bool named = false;
};

// No selections: every visible card (none is no error). Otherwise what
// resolve_selections makes of them. The error is a usage error's text.
[[nodiscard]] std::expected<std::vector<SelectedCard>, std::string> select_cards(
    tav_driver::Platform& platform, const tav_driver::VisibleCards& visible,
    std::span<const std::string> selections);

}  // namespace tavctl
