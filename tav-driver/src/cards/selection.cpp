// Narrowing the host's cards to those a process may use, and resolving the
// selections tools and the module take (index, identity, all, node path).
#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "tav_driver/cards.hpp"
#include "tav_os/os_error.hpp"

namespace tav_driver {
namespace {

// Only spaces and tabs are trimmed.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> index_of(std::string_view text) {
  // Six digits at most keep the value below 1,000,000, so from_chars cannot overflow; "07" gives
  // 7.
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The card `entry` names among `cards` (an index, then an identity).
const CardEntry* named(std::span<const CardEntry> cards, std::string_view entry) {
  // A numeric entry is always taken as an index and never as an identity; an index past the end
  // names no card.
  if (const auto index = index_of(entry)) {
    return *index < cards.size() ? &cards[*index] : nullptr;
  }
  const auto it = std::ranges::find(cards, entry, &CardEntry::identity);
  return it == cards.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::vector<CardEntry>, std::string> select_visible(
    std::span<const CardEntry> host, std::optional<std::string_view> list) {
  // An absent list makes every host card visible; a present but blank one, such as " ", makes none
  // visible.
  if (!list) return std::vector<CardEntry>(host.begin(), host.end());
  std::vector<CardEntry> visible;
  if (trimmed(*list).empty()) return visible;
  std::string_view rest = *list;
  for (;;) {
    const auto comma = rest.find(',');
    // Each comma-separated entry is trimmed, so "0, 2" gives "0" and "2"; a trailing comma leaves
    // an empty last entry, which goes through named like any other.
    const std::string_view entry = trimmed(rest.substr(0, comma));
    const CardEntry* card = named(host, entry);
    if (card == nullptr) {
      return std::unexpected(fmt::format("{} entry {} names no card of this host ({} found)",
                                         VISIBLE_DEVICES_VARIABLE, tav_os::debug_quoted(entry),
                                         host.size()));
    }
    // Repeats are found by identity, so an index and the identity of the same card are refused
    // together.
    if (std::ranges::find(visible, card->identity, &CardEntry::identity) != visible.end()) {
      return std::unexpected(fmt::format("{} entry {} names card {} a second time",
                                         VISIBLE_DEVICES_VARIABLE, tav_os::debug_quoted(entry),
                                         card->identity));
    }
    visible.push_back(*card);
    // The visible list keeps the order of the variable, not the host order, so visible index 0 is
    // the first entry listed.
    if (comma == std::string_view::npos) return visible;
    rest.remove_prefix(comma + 1);
  }
}

std::expected<std::vector<CardEntry>, std::string> resolve_selection(
    Platform& platform, const VisibleCards& visible, std::string_view selection) {
  if (selection == "all") {
    if (visible.cards.empty()) return std::unexpected(std::string("device all: no card is visible"));
    return visible.cards;
  }
  // A path is matched against visible node paths first; only without a restriction does an
  // unlisted path still resolve, through describe_node.
  if (selection.starts_with('/')) {
    const auto it = std::ranges::find(visible.cards, selection, &CardEntry::node);
    if (it != visible.cards.end()) return std::vector<CardEntry>{*it};
    if (visible.restricted) {
      return std::unexpected(fmt::format("device {}: not among the visible cards ({})",
                                         tav_os::debug_quoted(selection),
                                         VISIBLE_DEVICES_VARIABLE));
    }
    return std::vector<CardEntry>{describe_node(platform, std::string(selection))};
  }
  // Anything else is an index into the visible cards or one of their identities.
  if (const CardEntry* card = named(visible.cards, selection)) return std::vector<CardEntry>{*card};
  return std::unexpected(fmt::format("device {} names no visible card ({} visible)",
                                     tav_os::debug_quoted(selection), visible.cards.size()));
}

std::expected<std::vector<CardEntry>, std::string> resolve_selections(
    Platform& platform, const VisibleCards& visible, std::span<const std::string> selections) {
  if (selections.empty()) {
    // With no selection, a restricted process gets its first visible card and an unrestricted one
    // the default node under the host root, resolved as a path.
    if (visible.restricted) {
      if (visible.cards.empty()) {
        return std::unexpected(fmt::format("no card is visible ({} is empty)",
                                           VISIBLE_DEVICES_VARIABLE));
      }
      return std::vector<CardEntry>{visible.cards.front()};
    }
    return resolve_selection(platform, visible, below_root(visible.host_root, DEFAULT_NODE));
  }
  std::vector<CardEntry> cards;
  for (const std::string& selection : selections) {
    auto named_cards = resolve_selection(platform, visible, selection);
    if (!named_cards) return named_cards;
    for (CardEntry& card : *named_cards) {
      // Repeats across selections are found by node path, so "all" together with "0" is refused.
      if (std::ranges::find(cards, card.node, &CardEntry::node) != cards.end()) {
        return std::unexpected(fmt::format("device {} names card {} a second time",
                                           tav_os::debug_quoted(selection), card.identity));
      }
      cards.push_back(std::move(card));
    }
  }
  return cards;
}

}  // namespace tav_driver
