// Parsing and evaluating TAV_LOG filter directives.
#include <algorithm>
#include <array>
#include <cctype>

#include "tav_runtime/tracing.hpp"

namespace tav_runtime {
namespace {

// This is the index of "off" in parse_level's names. A directive whose level is at or above it
// turns off every event it covers.
constexpr int OFF = 5;

// Returns the name's index. Only the input is lowered, so "WARN" gives 3. ranges::equal also
// compares lengths, so "war" matches nothing.
std::optional<int> parse_level(std::string_view name) {
  static constexpr std::array<std::string_view, 6> names = {"trace", "debug", "info",
                                                            "warn",  "error", "off"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::ranges::equal(name, names[i], [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  // A target must be non-empty and use only letters, digits, '_', ':' and '-'.
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// Whether `target` is `path` or one of its sub-paths (`path::...`).
bool covers(std::string_view path, std::string_view target) {
  // For example, "tav_driver" covers "tav_driver" and "tav_driver::loader", but not "tav_driver2",
  // whose rest is "2".
  if (!target.starts_with(path)) return false;
  std::string_view rest = target.substr(path.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  // Items are split on commas. Empty items, as in ",," or after a trailing comma, are skipped.
  while (!directives.empty()) {
    std::size_t comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      std::optional<int> level = parse_level(item);
      // One bad item rejects the whole string.
      if (!level) return std::nullopt;
      filter.directives_.push_back({"", *level});
      continue;
    }
    // Spaces around the target and the level are trimmed, so " tav_driver = Debug " parses.
    std::string_view target = trim(item.substr(0, eq));
    std::optional<int> level = parse_level(trim(item.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  // An empty or all-comma string gives a filter with no directives, and enabled() then passes
  // nothing.
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.directives_.push_back({"", static_cast<int>(tav_log::Level::Info)});
  return filter;
}

bool Filter::enabled(tav_log::Level level, std::string_view target) const {
  // The most specific directive wins; among equals, the later one.
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A bare directive applies to every target; a targeted one applies only where covers() holds.
    if (!d.target.empty() && !covers(d.target, target)) continue;
    // The test >= lets a later directive of equal length win. With "warn,tav_driver=trace", the
    // target tav_driver::loader takes the ten-character "tav_driver" over the bare level and so
    // passes trace.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || best->min_level >= OFF) return false;
  // The event's level is compared as an integer with the directive's index from parse_level.
  return static_cast<int>(level) >= best->min_level;
}

}  // namespace tav_runtime
