// One table of fields per record type, which both describes a record present
// on one side and finds what changed between two paired records, so that a
// field cannot be listed for one and forgotten by the other.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>

#include "list_diff.hpp"

namespace tav_package_diff {

// One field of a record of type T.
template <typename T>
struct Field {
  const char* name;
  // The field as a record shows it; also each side of a change.
  ordered_json (*value)(const T&);
  // Whether two records agree on the field; when null, `nested` says.
  bool (*same)(const T&, const T&) = nullptr;
  // For a list inside the record: its own difference, left out when empty.
  ordered_json (*nested)(const T&, const T&) = nullptr;
  // Whether a record present on one side shows the field (a summary leaves
  // the long ones out); a change to it is reported either way.
  bool in_record = true;
};

template <typename>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
};

// The field that is the member M, shown and compared as it is stored.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Class> member(const char* name) {
  using C = typename MemberOf<decltype(M)>::Class;
  return {name, [](const C& x) { return ordered_json(x.*M); },
          [](const C& a, const C& b) { return a.*M == b.*M; }};
}

// A record present on one side: its fields in table order.
template <typename T>
ordered_json record_of(std::span<const Field<T>> fields, const T& x) {
  ordered_json out = ordered_json::object();
  for (const Field<T>& f : fields) {
    if (f.in_record) out[f.name] = f.value(x);
  }
  return out;
}

// What changed between two paired records, in table order: {"a", "b"} for
// a plain field, the nested difference for a list.
template <typename T>
ordered_json changes_of(std::span<const Field<T>> fields, const T& a, const T& b) {
  ordered_json out = ordered_json::object();
  for (const Field<T>& f : fields) {
    if (f.nested != nullptr) {
      add_nonempty(out, f.name, f.nested(a, b));
    } else if (!f.same(a, b)) {
      out[f.name] = ordered_json{{"a", f.value(a)}, {"b", f.value(b)}};
    }
  }
  return out;
}

// The record and change functions that keyed_list_diff and
// positional_list_diff take, from one table.
template <typename T, std::size_t N>
auto record_fn(const Field<T> (&fields)[N]) {
  return [&fields](const T& x) { return record_of(std::span<const Field<T>>(fields), x); };
}
template <typename T, std::size_t N>
auto changes_fn(const Field<T> (&fields)[N]) {
  return [&fields](const T& a, const T& b) {
    return changes_of(std::span<const Field<T>>(fields), a, b);
  };
}

// Every record of `list`, each as record_of shows it.
template <typename T, std::size_t N>
ordered_json records_of(const Field<T> (&fields)[N], std::span<const T> list) {
  ordered_json out = ordered_json::array();
  for (const T& x : list) out.push_back(record_of(std::span<const Field<T>>(fields), x));
  return out;
}

}  // namespace tav_package_diff
