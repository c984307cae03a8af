// Reading a job's `tav` cards from `scontrol show job -d`. Slurm 22.05 has no
// machine-readable form of the per-node GRES indices (its JSON output leaves
// them out), so the text is read, and anything unexpected in the part that
// matters is an error rather than a guess: a wrong guess runs a task on
// another job's cards.
#include "slurm_allocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tav_tools/decimal.hpp"

namespace tavctl {
namespace {

// Far beyond any host's cards; bounds what a malformed range can make us build.
constexpr std::uint64_t MAX_INDEX = 1u << 16;

// `text` split at the commas outside `open`…`close` pairs.
std::vector<std::string_view> split_top_level(std::string_view text, char open, char close) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == open) ++depth;
    if (text[i] == close && depth > 0) --depth;
    if (text[i] == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

struct Range {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::size_t width = 0;  // the low bound's digits: "01-10" pads to two
};

[[nodiscard]] std::expected<Range, std::string> parse_range(std::string_view item) {
  const std::size_t dash = item.find('-');
  const std::string_view low_text = item.substr(0, dash);
  const auto low = tav_tools::parse_decimal(low_text);
  const auto high =
      dash == std::string_view::npos ? low : tav_tools::parse_decimal(item.substr(dash + 1));
  if (!low || !high || *high < *low) {
    return std::unexpected(fmt::format("'{}' is not a number or a range of numbers", item));
  }
  return Range{*low, *high, low_text.size()};
}

// Whether `name` is one of the names of one hostlist entry (no top-level
// commas): literal text and bracketed lists of numbers and ranges.
[[nodiscard]] std::expected<bool, std::string> entry_matches(std::string_view pattern,
                                                             std::string_view name) {
  const std::size_t open = pattern.find('[');
  if (open == std::string_view::npos) {
    if (pattern.find(']') != std::string_view::npos) {
      return std::unexpected(fmt::format("a ']' without its '[' in '{}'", pattern));
    }
    return pattern == name;
  }
  const std::string_view prefix = pattern.substr(0, open);
  const std::size_t close = pattern.find(']', open);
  if (close == std::string_view::npos || prefix.find(']') != std::string_view::npos) {
    return std::unexpected(fmt::format("unbalanced brackets in '{}'", pattern));
  }
  const std::string_view rest = pattern.substr(close + 1);
  const bool prefix_matches = name.starts_with(prefix);
  const std::string_view tail = prefix_matches ? name.substr(prefix.size()) : std::string_view();
  const std::size_t digits =
      std::ranges::find_if(tail, [](char c) { return c < '0' || c > '9'; }) - tail.begin();
  bool matched = false;
  for (const std::string_view item :
       split_top_level(pattern.substr(open + 1, close - open - 1), '[', ']')) {
    auto range = parse_range(item);
    if (!range) return std::unexpected(range.error());
    // Every bracket is read, even after a match, so a malformed expression
    // is an error whatever node asks.
    for (std::size_t length = 1; prefix_matches && !matched && length <= digits; ++length) {
      const auto value = tav_tools::parse_decimal(tail.substr(0, length));
      if (!value || *value < range->low || *value > range->high) continue;
      if (fmt::format("{:0{}}", *value, range->width) != tail.substr(0, length)) continue;
      auto later = entry_matches(rest, tail.substr(length));
      if (!later) return later;
      matched = *later;
    }
  }
  if (!matched) {
    // The rest is still checked for errors.
    if (auto later = entry_matches(rest, ""); !later) return later;
  }
  return matched;
}

// The `tav` indices of one node group's GRES= value ("tav:2(IDX:0,3)",
// "gpu:1(IDX:0),tav:1(IDX:2)", empty or "(null)": none).
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> tav_indices(
    std::string_view gres) {
  std::vector<std::size_t> indices;
  if (gres.empty() || gres == "(null)") return indices;
  for (const std::string_view item : split_top_level(gres, '(', ')')) {
    const std::size_t name_end = item.find_first_of(":(");
    if (item.substr(0, name_end) != GRES_NAME) continue;
    const std::size_t open = item.find("(IDX:");
    if (open == std::string_view::npos) {
      // "tav:0": this group holds none of them.
      if (item.ends_with(":0")) continue;
      return std::unexpected(
          fmt::format("the {} allocation '{}' carries no indices (IDX:)", GRES_NAME, item));
    }
    const std::size_t close = item.find(')', open);
    if (close == std::string_view::npos) {
      return std::unexpected(fmt::format("an unclosed index list in '{}'", item));
    }
    const std::string_view list = item.substr(open + 5, close - open - 5);
    auto parsed = parse_index_list(list);
    if (!parsed) return std::unexpected(fmt::format("in '{}': {}", item, parsed.error()));
    indices.insert(indices.end(), parsed->begin(), parsed->end());
  }
  std::ranges::sort(indices);
  indices.erase(std::ranges::unique(indices).begin(), indices.end());
  return indices;
}

std::string_view trim_start(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace

std::expected<bool, std::string> hostlist_contains(std::string_view hostlist,
                                                   std::string_view node) {
  if (hostlist.empty()) return std::unexpected("an empty node list");
  bool found = false;
  for (const std::string_view entry : split_top_level(hostlist, '[', ']')) {
    if (entry.empty()) return std::unexpected(fmt::format("an empty entry in '{}'", hostlist));
    auto matches = entry_matches(entry, node);
    if (!matches) {
      return std::unexpected(fmt::format("the node list '{}': {}", hostlist, matches.error()));
    }
    found = found || *matches;
  }
  return found;
}

std::expected<std::vector<std::size_t>, std::string> parse_index_list(std::string_view list) {
  std::vector<std::size_t> indices;
  for (const std::string_view item : split_top_level(list, '(', ')')) {
    auto range = parse_range(item);
    if (!range) return std::unexpected(range.error());
    if (range->high >= MAX_INDEX) {
      return std::unexpected(fmt::format("the index {} is beyond any host", range->high));
    }
    for (std::uint64_t i = range->low; i <= range->high; ++i) {
      indices.push_back(static_cast<std::size_t>(i));
    }
  }
  std::ranges::sort(indices);
  indices.erase(std::ranges::unique(indices).begin(), indices.end());
  return indices;
}

std::expected<std::vector<std::size_t>, std::string> job_card_indices(std::string_view show_job,
                                                                      std::string_view node) {
  if (node.empty()) return std::unexpected("the node's name (SLURMD_NODENAME) is not known");
  std::size_t groups = 0;
  // The gres of the group holding `node`, once found; the rest is still
  // read, since a second group holding it (the components of a
  // heterogeneous job) leaves the task's own cards unknown.
  std::optional<std::string_view> found;
  while (!show_job.empty()) {
    const std::size_t end = show_job.find('\n');
    const std::string_view line = trim_start(show_job.substr(0, end));
    show_job = end == std::string_view::npos ? std::string_view() : show_job.substr(end + 1);
    // A node group: "Nodes=vm[1-2] CPU_IDs=0-1 Mem=0 GRES=tav:2(IDX:0,3)".
    if (!line.starts_with("Nodes=")) continue;
    ++groups;
    std::string_view hostlist;
    std::string_view gres;
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t space = rest.find_first_of(" \t");
      const std::string_view field = rest.substr(0, space);
      if (field.starts_with("Nodes=")) hostlist = field.substr(6);
      if (field.starts_with("GRES=")) gres = field.substr(5);
      rest = space == std::string_view::npos ? std::string_view() : trim_start(rest.substr(space));
    }
    auto holds = hostlist_contains(hostlist, node);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) continue;
    if (found) {
      return std::unexpected(fmt::format(
          "more than one node group of the job holds this node ({}): a heterogeneous job's "
          "components cannot be told apart",
          node));
    }
    found = gres;
  }
  if (found) return tav_indices(*found);
  if (groups == 0) {
    return std::unexpected("the job's details name no node group (no Nodes= line): is it running?");
  }
  return std::unexpected(fmt::format("no node group of the job holds this node ({})", node));
}

std::expected<std::string, std::string> identities_at(std::span<const tav_driver::CardEntry> cards,
                                                      std::span<const std::size_t> indices) {
  std::string list;
  for (const std::size_t index : indices) {
    if (index >= cards.size()) {
      return std::unexpected(fmt::format(
          "Slurm's card index {} is beyond this host's {} card{} (is gres.conf out of date? "
          "`tavctl slurm gres-conf` writes it)",
          index, cards.size(), cards.size() == 1 ? "" : "s"));
    }
    if (!list.empty()) list += ',';
    list += cards[index].identity;
  }
  return list;
}

}  // namespace tavctl
