// Resolving tavrun's --device selections among the visible cards.
#include "card_selection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tav_os/os_error.hpp"
#include "tav_runtime/visible_cards.hpp"

namespace tavrun {

// Visible cards are resolved first, so a bad TAV_VISIBLE_DEVICES entry is reported before any
// --device selection is looked at. Either error text is passed on unchanged as the usage error.
std::expected<std::vector<SelectedCard>, std::string> select_cards(const Options& options,
                                                                   tav_driver::Platform& platform) {
  auto visible = tav_runtime::visible_cards_from_environment(platform);
  if (!visible) return std::unexpected(std::move(visible.error()));
  auto cards = tav_driver::resolve_selections(platform, *visible, options.devices);
  if (!cards) return std::unexpected(std::move(cards.error()));
  std::vector<SelectedCard> selected;
  for (tav_driver::CardEntry& card : *cards) {
    // A card's index is its position in the visible list, matched by node path. For example, a
    // selection that resolves to the third visible card's node gets index 2.
    const auto it = std::ranges::find(visible->cards, card.node, &tav_driver::CardEntry::node);
    std::optional<std::size_t> index;
    if (it != visible->cards.end()) {
      index = static_cast<std::size_t>(it - visible->cards.begin());
    } else if (cards->size() > 1) {
      return std::unexpected(fmt::format(
          "device {} is none of the visible cards: with several cards each is named by its "
          "index (its output directory, its recording), so each must be one of them",
          tav_os::debug_quoted(card.node)));
    }
    selected.push_back(SelectedCard{std::move(card), index});
  }
  return selected;
}

// Without an index, only identity and node are shown, so a card is never labelled with a number it
// does not have.
std::string card_label(const SelectedCard& selected) {
  if (!selected.index)
    return fmt::format("card {} ({})", selected.card.identity, selected.card.node);
  return fmt::format("card {} ({}, {})", *selected.index, selected.card.identity,
                     selected.card.node);
}

}  // namespace tavrun
