// diff_text: the structured difference as indented, grouped text. Changed
// values read "old -> new"; records on one side only read "... added: ..."
// or "... removed: ..."; addresses, offsets and register values are shown
// in hexadecimal; texts are quoted and escaped.
#include <fmt/format.h>

#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include "tav_package_diff/package_diff.hpp"

namespace tav_package_diff {
namespace {

using nlohmann::ordered_json;

// Matched by member name at any depth, regardless of parent. For example, an unsigned 255 under
// "address" prints as 0xff, while "page_offset" and "file_offset" stay decimal.
constexpr std::array HEX_KEYS{std::string_view("address"),
                              std::string_view("entry_point"),
                              std::string_view("command_address"),
                              std::string_view("diagnostic_address"),
                              std::string_view("tile_address"),
                              std::string_view("offset"),
                              std::string_view("value")};

// One row maps a list's key, optionally narrowed to a parent key, to the word used on each
// record's line.
struct Noun {
  std::string_view parent;  // empty: any
  std::string_view key;
  std::string_view singular;
};

// Searched in order, first match wins. The parent-specific rows must stay ahead of any catch-all
// row for the same key: under calls, inputs reads "input slice"; under bindings it reads "input".
constexpr std::array NOUNS{
    Noun{"calls", "inputs", "input slice"},
    Noun{"calls", "outputs", "output slice"},
    Noun{"bindings", "inputs", "input"},
    Noun{"bindings", "outputs", "output"},
    Noun{"bindings", "weights", "weight"},
    Noun{"", "tiles", "tile"},
    Noun{"", "segments", "segment"},
    Noun{"", "pages", "page"},
    Noun{"", "calls", "call"},
    Noun{"", "slices", "slice"},
    Noun{"", "steps", "step"},
    Noun{"", "device_config_writes", "write"},
    Noun{"", "entry_points", "entry point"},
    Noun{"", "profile_plans", "profile plan"},
    Noun{"", "debug_symbols", "symbol"},
    Noun{"", "debug_regions", "region"},
};

// Group keys with their printed titles. A key missing here prints as itself.
constexpr std::array GROUP_TITLES{
    std::pair{std::string_view("header"), std::string_view("header")},
    std::pair{std::string_view("tiles"), std::string_view("tiles")},
    std::pair{std::string_view("host_exchange"), std::string_view("host exchange")},
    std::pair{std::string_view("bindings"), std::string_view("bindings")},
    std::pair{std::string_view("device_config_writes"),
              std::string_view("device configuration writes")},
    std::pair{std::string_view("entry_points"), std::string_view("entry points")},
    std::pair{std::string_view("profile_plans"), std::string_view("profile plans")},
    std::pair{std::string_view("debug_symbols"), std::string_view("debug symbols")},
    std::pair{std::string_view("debug_regions"), std::string_view("debug regions")},
};

// An unknown key falls back to the key itself. For example, ("", "foo_bars") gives "foo_bars".
std::string_view singular(std::string_view parent, std::string_view key) {
  for (const Noun& n : NOUNS) {
    if (n.key == key && (n.parent.empty() || n.parent == parent)) return n.singular;
  }
  return key;
}

// A field name as displayed: underscores become spaces, so "page_offset" reads "page offset", and
// "digest" reads "contents".
std::string label(std::string_view key) {
  if (key == "digest") return "contents";
  std::string out(key);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

bool is_hex_key(std::string_view key) {
  for (std::string_view k : HEX_KEYS) {
    if (k == key) return true;
  }
  return false;
}

// Recognises the {"a": old, "b": new} shape that changed_value and changes_of produce.
bool is_change(const ordered_json& v) {
  return v.is_object() && v.size() == 2 && v.contains("a") && v.contains("b");
}

// Dumps a JSON string with quotes and escapes, keeping non-ASCII characters. Invalid UTF-8 is
// replaced instead of throwing.
std::string quoted(const ordered_json& s) {
  return s.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Declared ahead because record_text and value_text call each other.
std::string value_text(std::string_view key, const ordered_json& v);

// The members of a record as "key=value ...", leaving out the first `skip`.
std::string record_text(const ordered_json& record, std::size_t skip) {
  std::string out;
  std::size_t i = 0;
  for (const auto& [k, v] : record.items()) {
    // Skipping the first member drops a key the caller has already printed in the heading.
    if (i++ < skip) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", k, value_text(k, v));
  }
  return out;
}

std::string value_text(std::string_view key, const ordered_json& v) {
  // Only values stored as unsigned JSON numbers take the hex form. Numbers from signed members
  // print in decimal even under a hex key.
  if (v.is_number_unsigned() && is_hex_key(key)) {
    return fmt::format("0x{:x}", v.get<std::uint64_t>());
  }
  // Digests are fixed-width hexadecimal, never anything that needs quoting.
  if (v.is_string()) return key == "digest" ? v.get<std::string>() : quoted(v);
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Records are joined with "; " because each already contains spaces, e.g. [a=1 b=2; a=3
      // b=4]. Plain values use ", " and keep the parent key, so an address array prints in hex.
      if (i > 0) out += v[i].is_object() ? "; " : ", ";
      out += v[i].is_object() ? record_text(v[i], 0) : value_text(key, v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) return record_text(v, 0);
  // Booleans, signed or floating numbers and null fall through to their JSON text.
  return v.dump();
}

// Numbers as ascending runs: "0-3, 7, 9-10".
std::string ranges_text(const ordered_json& numbers) {
  std::vector<std::uint64_t> values;
  for (const auto& n : numbers) values.push_back(n.get<std::uint64_t>());
  // The input order does not matter, and duplicates are not merged: [3, 3] gives "3, 3".
  std::ranges::sort(values);
  std::string out;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    // [9, 0, 1, 2, 3, 7, 10] sorts to [0, 1, 2, 3, 7, 9, 10]. The runs are 0..3, 7 and 9..10,
    // giving "0-3, 7, 9-10".
    out += j == i ? fmt::format("{}", values[i]) : fmt::format("{}-{}", values[i], values[j]);
    i = j + 1;
  }
  return out;
}

// Collects lines in out_. group() is called once per top-level member, and take() once at the end,
// which leaves out_ moved-from.
class Writer {
 public:
  std::string take() { return std::move(out_); }

  void group(std::string_view key, const ordered_json& diff) {
    std::string_view title = key;
    for (const auto& [k, t] : GROUP_TITLES) {
      if (k == key) title = t;
    }
    line(0, fmt::format("{}:", title));
    // Groups such as tiles are list differences themselves. header, host_exchange and bindings are
    // objects whose members are printed, and those members' lists get the group key as parent.
    if (is_list_diff(diff)) {
      list(2, "", key, diff);
    } else {
      members(2, key, diff, 0);
    }
  }

 private:
  static bool is_list_diff(const ordered_json& v) {
    return v.is_object() && !is_change(v) &&
           (v.contains("added") || v.contains("removed") || v.contains("changed") ||
            v.contains("order_changed"));
  }

  void line(int indent, std::string_view text) {
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }

  // The changed members of an object, after its first `skip` (its key).
  void members(int indent, std::string_view parent, const ordered_json& object, std::size_t skip) {
    std::size_t i = 0;
    for (const auto& [k, v] : object.items()) {
      if (i++ < skip) continue;
      if (is_change(v)) {
        line(indent,
             fmt::format("{}: {} -> {}", label(k), value_text(k, v["a"]), value_text(k, v["b"])));
      } else if (is_list_diff(v)) {
        list(indent, parent, k, v);
      } else if (v.is_object()) {
        line(indent, fmt::format("{}:", label(k)));
        // A plain nested object opens its own indented block, and its key becomes the parent of
        // what it holds.
        members(indent + 2, k, v, 0);
      }
    }
  }

  void list(int indent, std::string_view parent, std::string_view key, const ordered_json& diff) {
    const std::string_view noun = singular(parent, key);
    // Added records print before removed ones, then changed records, then the order note.
    for (const char* side : {"added", "removed"}) {
      if (!diff.contains(side)) continue;
      for (const auto& record : diff[side]) {
        // The whole side is printed at once from diff[side], so the loop stops after the first
        // record. For example, added [4, 5, 6] reads "tiles added: 4-6".
        if (!record.is_object()) {
          // Records known by their key alone (tiles): one line of runs.
          line(indent, fmt::format("{}s {}: {}", noun, side, ranges_text(diff[side])));
          break;
        }
        // The first member is the record's key ("index" for positional lists) and goes in the
        // heading. A config write {"offset": 16, "value": 1} reads "write 0x10 added: value=0x1".
        const auto first = record.items().begin();
        std::string rest = record_text(record, 1);
        line(indent, fmt::format("{} {} {}{}{}", noun, value_text(first.key(), first.value()), side,
                                 rest.empty() ? "" : ": ", rest));
      }
    }
    if (diff.contains("changed")) {
      for (const auto& entry : diff["changed"]) {
        // entry_of puts the key first in each changed entry, so members skips exactly one member.
        const auto first = entry.items().begin();
        line(indent, fmt::format("{} {}:", noun, value_text(first.key(), first.value())));
        members(indent + 2, key, entry, 1);
      }
    }
    // keyed_list_diff only ever stores true here, so presence alone means the order changed.
    if (diff.contains("order_changed")) line(indent, fmt::format("{} order changed", noun));
  }

  std::string out_;
};

}  // namespace

// Groups print in the order the difference holds them. An empty difference yields an empty string.
std::string diff_text(const ordered_json& diff) {
  Writer writer;
  for (const auto& [key, group] : diff.items()) writer.group(key, group);
  return writer.take();
}

}  // namespace tav_package_diff
