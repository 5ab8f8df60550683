#pragma once
// Readers of values and records from page JSON, with the messages the page receives when a value
// cannot be read ("invalid type: string \"x\", expected u32", "missing field `id`", ...).
//
// A record type is described once, as its fields in declared order:
//
//   constexpr auto json_record(std::type_identity<Entry>) {
//     namespace json = kelmo::platform::json;
//     return json::record<Entry>("Entry", json::required("id", &Entry::id),
//                                json::with_default("exe", &Entry::exe), ...);
//   }
//
// declared in the record's own namespace (found by argument-dependent lookup); `read<Entry>` and
// `read<std::vector<Entry>>` then work. A record is read from an object (fields by key, other keys
// ignored, a field given twice refused) or from an array holding its fields in declared order.
//
// Everything here is pure and may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelmo::platform::json {

template <class T>
using Read = kelmo::Expected<T, std::string>;

// --- messages -----------------------------------------------------------------------------------

// What was found, in the words of the messages: null, boolean `true`, integer `-1`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& found);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Value& found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);

// --- value readers ------------------------------------------------------------------------------

template <class T, class = void>
struct Reader;  // specialised for every readable type

template <class T>
Read<T> read(const Value& value) {
  return Reader<T>::read(value);
}

template <>
struct Reader<std::string> {
  static Read<std::string> read(const Value& value);
};

template <>
struct Reader<bool> {
  static Read<bool> read(const Value& value);
};

template <>
struct Reader<std::uint32_t> {
  static Read<std::uint32_t> read(const Value& value);
};

template <>
struct Reader<std::uint64_t> {
  static Read<std::uint64_t> read(const Value& value);
};

// A list: every element must be readable; the first bad one is the list's error.
template <class T>
struct Reader<std::vector<T>> {
  static Read<std::vector<T>> read(const Value& value) {
    if (!value.is_array()) return kelmo::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = Reader<T>::read(element);
      if (!item) return kelmo::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// null is absence; anything else must be readable as T.
template <class T>
struct Reader<std::optional<T>> {
  static Read<std::optional<T>> read(const Value& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = Reader<T>::read(value);
    if (!inner) return kelmo::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

// --- records ------------------------------------------------------------------------------------

enum class Presence {
  required,      // absent key: "missing field"; absent array element: "invalid length"
  optional,      // absent key: no value; absent array element: "invalid length"
  with_default,  // absent key or trailing array element: the record's default for the field
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
};

template <class R, class... Ts>
struct Record {
  std::string_view name;  // "Entry": messages say "struct Entry"
  std::tuple<Field<R, Ts>...> fields;
  static constexpr std::size_t size = sizeof...(Ts);
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Presence::required};
}
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*member) {
  return {key, member, Presence::optional};
}
template <class R, class T>
constexpr Field<R, T> with_default(std::string_view key, T R::*member) {
  return {key, member, Presence::with_default};
}
template <class R, class... Ts>
constexpr Record<R, Ts...> record(std::string_view name, Field<R, Ts>... fields) {
  return {name, std::tuple<Field<R, Ts>...>(fields...)};
}

namespace detail {

template <class Tuple, class F, std::size_t... I>
void for_each_field(const Tuple& fields, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
}

template <class R, class... Ts, class F>
void for_each_field(const Record<R, Ts...>& rec, F&& f) {
  for_each_field(rec.fields, f, std::index_sequence_for<Ts...>{});
}

template <class R, class T>
std::optional<std::string> read_into(R& out, const Field<R, T>& field, const Value& value) {
  auto read = Reader<T>::read(value);
  if (!read) return read.error();
  out.*(field.member) = std::move(*read);
  return std::nullopt;
}

}  // namespace detail

// The field number of a key (its position in declared order), or none for a key the record does
// not name (such a key is ignored).
template <class R, class... Ts>
std::optional<std::size_t> field_index(const Record<R, Ts...>& rec, std::string_view key) {
  std::optional<std::size_t> index;
  detail::for_each_field(rec, [&](auto i, const auto& field) {
    if (!index && field.key == key) index = i;
  });
  return index;
}

// Object form: members in document order; the first unreadable value or repeated field is the
// error; then missing required fields in declared order.
template <class R, class... Ts>
Read<R> read_record_object(const Record<R, Ts...>& rec, const Value::object_t& members) {
  R out{};
  std::array<bool, sizeof...(Ts)> seen{};
  for (const auto& member : members) {
    // Named, not bound: clang before 16 cannot capture a structured binding.
    const auto& key = member.first;
    const auto& value = member.second;
    std::optional<std::string> error;
    detail::for_each_field(rec, [&](auto i, const auto& field) {
      if (field.key != key) return;
      if (seen[i]) {
        error = duplicate_field(field.key);
        return;
      }
      seen[i] = true;
      error = detail::read_into(out, field, value);
    });
    if (error) return kelmo::unexpected(std::move(*error));
  }
  std::optional<std::string> missing;
  detail::for_each_field(rec, [&](auto i, const auto& field) {
    if (!missing && !seen[i] && field.presence == Presence::required) missing = missing_field(field.key);
  });
  if (missing) return kelmo::unexpected(std::move(*missing));
  return out;
}

// Array form: the fields in declared order; trailing fields with a default may be left out, and
// more elements than fields is an error once the fields have been read.
template <class R, class... Ts>
Read<R> read_record_array(const Record<R, Ts...>& rec, const Value::array_t& elements) {
  R out{};
  const std::size_t length = elements.size();
  std::optional<std::string> error;
  detail::for_each_field(rec, [&](auto i, const auto& field) {
    if (error) return;
    if (i < length) {
      error = detail::read_into(out, field, elements[i]);
    } else if (field.presence != Presence::with_default) {
      error = invalid_length(
          length, "struct " + std::string(rec.name) + " with " + std::to_string(rec.size) + " elements");
    }
  });
  if (error) return kelmo::unexpected(std::move(*error));
  if (length > rec.size) return kelmo::unexpected(invalid_length(length, "fewer elements in array"));
  return out;
}

template <class R, class... Ts>
Read<R> read_record(const Record<R, Ts...>& rec, const Value& value) {
  if (value.is_object()) return read_record_object(rec, value.get_ref<const Value::object_t&>());
  if (value.is_array()) return read_record_array(rec, value.get_ref<const Value::array_t&>());
  return kelmo::unexpected(invalid_type(value, "struct " + std::string(rec.name)));
}

// Any type with a json_record description.
template <class T>
struct Reader<T, std::void_t<decltype(json_record(std::type_identity<T>{}))>> {
  static Read<T> read(const Value& value) {
    static constexpr auto rec = json_record(std::type_identity<T>{});
    return read_record(rec, value);
  }
};

}  // namespace kelmo::platform::json
