// Resolving tavctl's card selections through the runtime's one mechanism.
#include "selection.hpp"

#include <algorithm>

namespace tavctl {

// The whole list of selections is resolved once, which gives the cards and their order. Then each
// selection other than `all` is resolved alone, to learn which nodes the user named explicitly.
std::expected<std::vector<SelectedCard>, std::string> select_cards(
    tav_driver::Platform& platform, const tav_driver::VisibleCards& visible,
    std::span<const std::string> selections) {
  std::vector<tav_driver::CardEntry> cards = visible.cards;
  if (!selections.empty()) {
    auto resolved = tav_driver::resolve_selections(platform, visible, selections);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    cards = std::move(*resolved);
  }
  // The nodes some selection other than `all` names; each already resolved
  // above, so none fails here.
  std::vector<std::string> named;
  for (const std::string& selection : selections) {
    if (selection == "all") continue;
    // A one-element array passes the single selection as a span. A failure here is skipped, not
    // reported.
    const std::string one[] = {selection};
    if (auto by_name = tav_driver::resolve_selections(platform, visible, one)) {
      for (const tav_driver::CardEntry& card : *by_name) named.push_back(card.node);
    }
  }
  std::vector<SelectedCard> selected;
  selected.reserve(cards.size());
  for (tav_driver::CardEntry& card : cards) {
    // The index is found by node among the visible cards. A node path outside them keeps nullopt.
    const auto at = std::ranges::find(visible.cards, card.node, &tav_driver::CardEntry::node);
    SelectedCard entry{.card = std::move(card), .index = std::nullopt, .named = false};
    if (at != visible.cards.end()) {
      entry.index = static_cast<std::size_t>(at - visible.cards.begin());
    }
    // With selections "all 1", only card 1 is marked as named.
    entry.named = std::ranges::find(named, entry.card.node) != named.end();
    selected.push_back(std::move(entry));
  }
  return selected;
}

}  // namespace tavctl
