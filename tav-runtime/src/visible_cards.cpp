// Reading the visible cards from the environment.
#include "tav_runtime/visible_cards.hpp"

#include <cstdlib>
#include <string_view>

namespace tav_runtime {

// The host root comes from a non-empty argument first, then from the HOST_ROOT_VARIABLE
// environment variable if it is set and non-empty, and otherwise is "/".
std::string host_root_from_environment(const std::optional<std::string>& host_root) {
  if (host_root && !host_root->empty()) return *host_root;
  const char* value = std::getenv(tav_driver::HOST_ROOT_VARIABLE);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string("/");
}

std::expected<tav_driver::VisibleCards, std::string> visible_cards_from_environment(
    tav_driver::Platform& platform, const std::optional<std::string>& host_root) {
  std::string root = host_root_from_environment(host_root);
  auto host = tav_driver::list_cards(platform, root);
  if (!host) return std::unexpected(std::move(host.error()));
  // Emulated cards live at their own nodes, whatever root the host has.
  const bool emulated = !host->empty() && host->front().emulated;
  const char* list = std::getenv(tav_driver::VISIBLE_DEVICES_VARIABLE);
  // An unset variable means no narrowing. A set but empty variable is passed as an empty view, and
  // the result records whether narrowing was asked for.
  const auto narrowing = list != nullptr ? std::optional<std::string_view>(list) : std::nullopt;
  auto cards = tav_driver::select_visible(*host, narrowing);
  if (!cards) return std::unexpected(std::move(cards.error()));
  // The root is "/" for emulated cards and the resolved host root otherwise.
  return tav_driver::VisibleCards{std::move(*cards), narrowing.has_value(),
                                  emulated ? std::string("/") : std::move(root)};
}

}  // namespace tav_runtime
