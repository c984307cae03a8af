// Differences between two lists of records: matched by a key (the k-th
// record with a key on one side pairs with the k-th on the other) or by
// position, rendered as {"added", "removed", "changed", "order_changed"}.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tav_package_diff {

using nlohmann::ordered_json;

// Adds {"a": a, "b": b} to `out` under `name` when the two differ.
template <typename V>
void changed_value(ordered_json& out, const char* name, const V& a, const V& b) {
  if (!(a == b)) out[name] = ordered_json{{"a", a}, {"b", b}};
}

// Adds `value` to `out` under `name` unless it is empty.
inline void add_nonempty(ordered_json& out, const char* name, ordered_json value) {
  if (!value.empty()) out[name] = std::move(value);
}

// `entry` (holding a record's key) followed by the members of `rest`,
// moved rather than copied.
inline ordered_json entry_of(ordered_json entry, ordered_json rest) {
  for (auto& [k, v] : rest.items()) entry[k] = std::move(v);
  return entry;
}

template <typename T>
struct Matching {
  std::vector<std::pair<const T*, const T*>> pairs;  // in the order of `a`
  std::vector<const T*> removed;                     // in the order of `a`
  std::vector<const T*> added;                       // in the order of `b`
  bool order_changed = false;
};

// Pairs the records of `a` and `b` by `key` (a value usable as a hash key:
// an integer or a string_view).
template <typename T, typename KeyFn>
Matching<T> match_by_key(std::span<const T> a, std::span<const T> b, KeyFn key) {
  Matching<T> m;
  // The common case, two builds of one application: the same keys in the
  // same order, paired by position without hashing.
  if (a.size() == b.size() && std::ranges::equal(a, b, {}, key, key)) {
    m.pairs.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) m.pairs.emplace_back(&a[i], &b[i]);
    return m;
  }
  using Key = std::decay_t<decltype(key(std::declval<const T&>()))>;
  struct Positions {
    std::vector<std::size_t> in_b;
    std::size_t next = 0;
  };
  std::unordered_map<Key, Positions> by_key;
  by_key.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) by_key[key(b[i])].in_b.push_back(i);
  std::vector<bool> taken(b.size(), false);
  std::size_t last_position = 0;
  bool first = true;
  for (const T& record : a) {
    auto it = by_key.find(key(record));
    if (it == by_key.end() || it->second.next == it->second.in_b.size()) {
      m.removed.push_back(&record);
      continue;
    }
    const std::size_t position = it->second.in_b[it->second.next++];
    taken[position] = true;
    if (!first && position < last_position) m.order_changed = true;
    last_position = position;
    first = false;
    m.pairs.emplace_back(&record, &b[position]);
  }
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!taken[i]) m.added.push_back(&b[i]);
  }
  return m;
}

// The list difference of `a` and `b` matched by `key`. `key_name` names the
// key in each changed entry; `record(x)` describes a record present on one
// side; `changes(x, y)` is what changed between two paired records that are
// not equal.
template <typename T, typename KeyFn, typename RecordFn, typename ChangesFn>
ordered_json keyed_list_diff(std::span<const T> a, std::span<const T> b, const char* key_name,
                             KeyFn key, RecordFn record, ChangesFn changes) {
  const Matching<T> m = match_by_key(a, b, key);
  // Each list stays null, which allocates nothing, until its first record.
  ordered_json added;
  for (const T* x : m.added) added.push_back(record(*x));
  ordered_json removed;
  for (const T* x : m.removed) removed.push_back(record(*x));
  ordered_json changed;
  for (const auto& [x, y] : m.pairs) {
    // Most records of two builds are equal; comparing is far cheaper than
    // building their (empty) difference.
    if (*x == *y) continue;
    changed.push_back(entry_of(ordered_json{{key_name, key(*x)}}, changes(*x, *y)));
  }
  ordered_json out = ordered_json::object();
  add_nonempty(out, "added", std::move(added));
  add_nonempty(out, "removed", std::move(removed));
  add_nonempty(out, "changed", std::move(changed));
  if (m.order_changed) out["order_changed"] = true;
  return out;
}

// The list difference of `a` and `b` matched by position; each record is
// keyed by its "index". `record(x)` must not add the index itself.
template <typename T, typename RecordFn, typename ChangesFn>
ordered_json positional_list_diff(std::span<const T> a, std::span<const T> b, RecordFn record,
                                  ChangesFn changes) {
  const auto indexed = [&](std::size_t i, const T& x) {
    return entry_of(ordered_json{{"index", i}}, record(x));
  };
  const std::size_t common = std::min(a.size(), b.size());
  ordered_json out = ordered_json::object();
  ordered_json changed;
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    changed.push_back(entry_of(ordered_json{{"index", i}}, changes(a[i], b[i])));
  }
  ordered_json added;
  for (std::size_t i = common; i < b.size(); ++i) added.push_back(indexed(i, b[i]));
  ordered_json removed;
  for (std::size_t i = common; i < a.size(); ++i) removed.push_back(indexed(i, a[i]));
  add_nonempty(out, "added", std::move(added));
  add_nonempty(out, "removed", std::move(removed));
  add_nonempty(out, "changed", std::move(changed));
  return out;
}

}  // namespace tav_package_diff
