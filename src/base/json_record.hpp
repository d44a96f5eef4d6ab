#pragma once
// Fixed-type JSON records, declared once as a field table that both reads and writes them.
//
// The strict reader takes an object (unknown keys ignored, a known key twice refused, present keys
// of exactly their type, null a wrong type except for optional fields) or the positional array
// form. Error texts follow the JSON reader's wording ("missing field `name`", "invalid type:
// null, expected a string", "invalid length 0, expected struct X with 5 elements").
//
// The writer puts the fields in table order into an ordered object; an optional member without
// a value is written as null or left out, as its field says.
//
//   constexpr Field<Plugin> kPluginFields[] = {
//       field<&Plugin::name>("name"),
//       field<&Plugin::style, Absent::Omit>("style", Presence::Optional),
//   };
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"

namespace brindlex::json_record {

using ojson = nlohmann::ordered_json;
using Members = std::vector<std::pair<const std::string, ojson>>;

// Parses exactly one JSON value (only JSON white space after it, no byte-order mark, nesting at
// most 128 levels), keeping every member of an object, repeated keys included.
Result<ojson> parse_keep_all(std::string_view text);

// A sorted-key value; of repeated keys the last one wins.
nlohmann::json to_plain(const ojson& v);

// "invalid type: {what v is}, expected {expected}".
std::string invalid_type(const ojson& v, std::string_view expected);

template <class T>
Result<T> read_value(const ojson& v);

template <>
Result<std::string> read_value<std::string>(const ojson& v);
template <>
Result<bool> read_value<bool>(const ojson& v);
template <>
Result<std::int32_t> read_value<std::int32_t>(const ojson& v);
template <>
Result<std::uint32_t> read_value<std::uint32_t>(const ojson& v);
template <>
Result<nlohmann::json> read_value<nlohmann::json>(const ojson& v);
template <>
Result<std::vector<std::string>> read_value<std::vector<std::string>>(const ojson& v);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One field of a record: its key, how to read a value into the record, whether an object may
// lack it (optional fields hold no value, the others keep the record's default), whether the
// positional form may end before it (a field with a default value), and how the field is written
// under its key (none: never written).
template <class R>
struct Field {
  std::string_view key;
  Result<void> (*read)(R&, const ojson&);
  bool may_be_absent;
  bool defaulted;
  void (*write)(const R&, std::string_view key, ojson& object) = nullptr;
};

// Required: an object must hold the key and the positional form reach it. Optional: an object
// may lack it. Defaulted: both forms may lack it.
enum class Presence { Required, Optional, Defaulted };
// How an optional member without a value is written.
enum class Absent { Null, Omit };

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

template <class R, auto Member>
Result<void> read_member(R& record, const ojson& v) {
  using T = std::remove_cvref_t<decltype(record.*Member)>;
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      (record.*Member).reset();
      return {};
    }
    auto r = read_value<typename T::value_type>(v);
    if (!r) return fail(r.error());
    record.*Member = std::move(*r);
  } else {
    auto r = read_value<T>(v);
    if (!r) return fail(r.error());
    record.*Member = std::move(*r);
  }
  return {};
}

template <class R, auto Member, Absent absent = Absent::Null>
void write_member(const R& record, std::string_view key, ojson& object) {
  const auto& value = record.*Member;
  using T = std::remove_cvref_t<decltype(value)>;
  if constexpr (IsOptional<T>::value) {
    if (value) object[std::string(key)] = *value;
    else if (absent == Absent::Null) object[std::string(key)] = nullptr;
  } else {
    object[std::string(key)] = value;
  }
}

// The field of a plain member, read by its type and written as it is.
template <auto Member, Absent absent = Absent::Null>
constexpr Field<typename MemberOf<decltype(Member)>::Record> field(std::string_view key,
                                                                   Presence presence = Presence::Required) {
  using R = typename MemberOf<decltype(Member)>::Record;
  return {key, &read_member<R, Member>, presence != Presence::Required, presence == Presence::Defaulted,
          &write_member<R, Member, absent>};
}

template <class R>
ojson write_record(const R& record, std::span<const Field<R>> fields) {
  ojson object = ojson::object();
  for (const auto& f : fields)
    if (f.write != nullptr) f.write(record, f.key, object);
  return object;
}

template <class R>
ojson write_record_list(const std::vector<R>& records, std::span<const Field<R>> fields) {
  ojson list = ojson::array();
  for (const auto& r : records) list.push_back(write_record(r, fields));
  return list;
}

// Reads the fields of an object in table order and stops at the first fault: a missing field
// ("missing field `key`") or the read's own error after the key ("`key` must be a string").
// Absent fields keep what `record` holds.
template <class R>
Result<void> read_fields_in_order(const ojson& object, R& record, std::span<const Field<R>> fields) {
  for (const auto& f : fields) {
    auto it = object.find(std::string(f.key));
    if (it == object.end()) {
      if (!f.may_be_absent) return fail(fmt::format("missing field `{}`", f.key));
      continue;
    }
    if (auto r = f.read(record, *it); !r) return fail(fmt::format("`{}` {}", f.key, r.error()));
  }
  return {};
}

// `name` is the record's name in error texts ("struct Pipeline").
template <class R>
Result<R> read_record(const ojson& v, std::string_view name, std::span<const Field<R>> fields) {
  R record{};
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : static_cast<const Members&>(v.get_ref<const ojson::object_t&>())) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        if (auto r = fields[i].read(record, value); !r) return fail(r.error());
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].may_be_absent) return fail(fmt::format("missing field `{}`", fields[i].key));
    return record;
  }
  if (v.is_array()) {
    auto expected = fmt::format("{} with {} elements", name, fields.size());
    std::size_t count = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= count) {
        if (fields[i].defaulted) continue;
        return fail(fmt::format("invalid length {}, expected {}", i, expected));
      }
      if (auto r = fields[i].read(record, v[i]); !r) return fail(r.error());
    }
    if (count > fields.size()) return fail(fmt::format("invalid length {}, expected {}", count, expected));
    return record;
  }
  return fail(invalid_type(v, name));
}

// A JSON array of records; one bad element fails the whole list.
template <class R>
Result<std::vector<R>> read_record_list(const ojson& v, std::string_view name, std::span<const Field<R>> fields) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<R> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_record<R>(item, name, fields);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace brindlex::json_record
