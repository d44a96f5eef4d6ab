/*
 * Turns the JSON arguments of a tool call into typed field values and describes the same fields as
 * a JSON Schema, both from one FieldInfo table. read_fields matches keys to fields and hands the
 * values to read_value, which checks them against the field's kind and yields a FieldValue or an
 * error wording. Fields left unset are then reported missing or filled by empty_value. make_schema
 * walks the same table through kind_schema and default_value, and is_required decides for both
 * sides, so the schema's required list agrees with what the reader rejects. The alternative held
 * must match the kind, because read_params takes it out by the member's type.
 */
#include "mcp/params.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace brindlex::mcp {
namespace {

using nlohmann::json;

// A finite double in its shortest round-trip digits, written out without an exponent, with ".0"
// added to a whole number ("8.0", "0.0000001", "100000000000000000000.0").
std::string float_wording(double value) {
  // Infinities and NaN have no digits to rearrange, so fmt's own text is the answer.
  if (!std::isfinite(value)) return fmt::format("{}", value);
  std::string s = fmt::format("{}", value);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  int exponent = 0;
  // The exponent is cut off and later added to the position of the point. 1e-7 arrives as "1e-07":
  // digits "1", point 1, exponent -7, so point becomes -6 and the result is "0." + six zeros +
  // "1".
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    exponent = std::stoi(s.substr(e + 1));
    s.erase(e);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point
  if (auto dot = s.find('.'); dot != std::string::npos) {
    digits = s.substr(0, dot) + s.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = s;
    point = static_cast<int>(s.size());
  }
  // From here the value is 0.DIGITS times ten to the power of point. Dropping a leading zero must
  // lower point as well: "0.5" gives digits "05" and point 1, then "5" and point 0, written "0.5".
  // A lone "0" is kept, so zero comes out as "0.0".
  point += exponent;
  // Strip leading zeros but keep the point position meaningful.
  while (digits.size() > 1 && digits[0] == '0') {
    digits.erase(0, 1);
    --point;
  }
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    // The point lies at or past the last digit, so zeros fill the gap: 1.5e+20 has digits "15" and
    // point 21, which takes 19 zeros. The ".0" is added further down.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  // Trailing zeros after a point never come from a shortest form except "x.0"; normalise anyway.
  if (auto dot = out.find('.'); dot != std::string::npos) {
    while (out.size() > dot + 2 && out.back() == '0') out.pop_back();
  } else {
    out += ".0";
  }
  return sign + out;
}

void append_utf8_escaped_char(std::string& out, uint32_t cp) { out += fmt::format("\\u{{{:x}}}", cp); }

// A string as a debug-quoted literal: quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Runs by size and not to a terminator, so a NUL inside the text is escaped like the rest
  // instead of ending it.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_utf8_escaped_char(out, c);
      continue;
    }
    // C1 control characters (U+0080..U+009F) arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        append_utf8_escaped_char(out, d);
        ++i;
        continue;
      }
    }
    // Other bytes, the parts of longer UTF-8 sequences included, are copied unchanged.
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Names the JSON value for an error text. Scalars show their value, as in "integer `5`" or "string
// \"a\"", while arrays and objects give just their sort, so a large argument is not repeated in
// the message.
std::string found_wording(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    // nlohmann parses non-negative integers as unsigned, so reading them as uint64_t keeps values
    // above INT64_MAX intact.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_wording(v.get<double>()));
    case json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit";
}

// For a value of the wrong JSON type; invalid_value is for an integer of the right type that lies
// outside the range of the field.
std::string invalid_type(const json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", found_wording(v), expected);
}
std::string invalid_value(const json& v, const char* expected) {
  return fmt::format("invalid value: {}, expected {}", found_wording(v), expected);
}

// Reads a JSON integer into [lo, hi]; a number with a fraction or exponent is a type error.
template <class T>
Result<T> read_integer(const json& v, const char* expected) {
  // This test has to come first: is_number_integer() is true for unsigned values too, and one
  // above INT64_MAX would turn negative when read as int64_t.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, since -1 cast to uint64_t would be a huge number. For
      // u32 it reports "invalid value: integer `-1`, expected u32".
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return fail(invalid_value(v, expected));
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(v, expected));
    }
    return static_cast<T>(i);
  }
  // A float lands here even when it is whole: 3.0 gives "invalid type: floating point `3.0`,
  // expected i32".
  return fail(invalid_type(v, expected));
}

// With `take` the arguments are the caller's to give up (read_params of an rvalue): a text is
// moved out rather than copied (a write_file's content is most of its request).
Result<std::string> read_text(const json& v, bool take = false) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  // Moving leaves the JSON string in a moved-from state, so the arguments must not be read for it
  // afterwards. The const_cast is defined just while the object behind v is not const, which the
  // rvalue overload of read_params provides.
  if (take) return std::move(const_cast<json&>(v).get_ref<std::string&>());
  return v.get<std::string>();
}

// Null is accepted for the Opt kinds, where it becomes an empty optional; for the others it is a
// type error. A new kind needs a case here, in kind_schema and in empty_value, and its alternative
// at the same position in FieldValue and MemberPtr.
Result<FieldValue> read_value(FieldKind kind, const json& v, bool take) {
  switch (kind) {
    case FieldKind::Text: {
      auto r = read_text(v, take);
      if (!r) return fail(r.error());
      return FieldValue{std::move(*r)};
    }
    case FieldKind::OptText: {
      if (v.is_null()) return FieldValue{std::optional<std::string>{}};
      auto r = read_text(v, take);
      if (!r) return fail(r.error());
      return FieldValue{std::optional<std::string>{std::move(*r)}};
    }
    case FieldKind::OptBool:
      if (v.is_null()) return FieldValue{std::optional<bool>{}};
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      return FieldValue{std::optional<bool>{v.get<bool>()}};
    case FieldKind::OptU32: {
      if (v.is_null()) return FieldValue{std::optional<uint32_t>{}};
      auto r = read_integer<uint32_t>(v, "u32");
      if (!r) return fail(r.error());
      return FieldValue{std::optional<uint32_t>{*r}};
    }
    case FieldKind::I32: {
      auto r = read_integer<int32_t>(v, "i32");
      if (!r) return fail(r.error());
      // The alternative is chosen by position, which equals the value of FieldKind::I32, so no
      // conversion among the integer and optional alternatives comes into play.
      return FieldValue{std::in_place_index<4>, *r};
    }
    case FieldKind::OptI32: {
      if (v.is_null()) return FieldValue{std::optional<int32_t>{}};
      auto r = read_integer<int32_t>(v, "i32");
      if (!r) return fail(r.error());
      return FieldValue{std::optional<int32_t>{*r}};
    }
    case FieldKind::I64: {
      auto r = read_integer<int64_t>(v, "i64");
      if (!r) return fail(r.error());
      return FieldValue{std::in_place_index<6>, *r};
    }
    case FieldKind::TextList: {
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      std::vector<std::string> list;
      list.reserve(v.size());
      for (const auto& e : v) {
        // Elements are copied even when `take` is set. One element that is not a string fails the
        // whole list.
        auto r = read_text(e);
        if (!r) return fail(r.error());
        list.push_back(std::move(*r));
      }
      return FieldValue{std::move(list)};
    }
    case FieldKind::TextMap: {
      if (!v.is_object()) return fail(invalid_type(v, "a map"));
      TextMap map;
      for (const auto& [key, value] : v.items()) {
        auto r = read_text(value);
        if (!r) return fail(r.error());
        map.emplace(key, std::move(*r));
      }
      return FieldValue{std::move(map)};
    }
  }
  return fail("unknown field kind");
}

// An optional kind shares the schema of its plain kind; make_schema adds the "nullable" mark.
json kind_schema(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
    case FieldKind::OptText: return {{"type", "string"}};
    case FieldKind::OptBool: return {{"type", "boolean"}};
    case FieldKind::OptU32: return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
    case FieldKind::I32:
    case FieldKind::OptI32: return {{"type", "integer"}, {"format", "int32"}};
    case FieldKind::I64: return {{"type", "integer"}, {"format", "int64"}};
    case FieldKind::TextList: return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case FieldKind::TextMap: return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
  }
  return json::object();
}

// These must stay equal to what empty_value gives the reader, because the schema promises them for
// a field left out: "" for a text, 0 for an integer, null for an optional, and an empty list or
// map.
json default_value(FieldKind kind) {
  switch (kind) {
    case FieldKind::TextMap: return json::object();
    case FieldKind::TextList: return json::array();
    case FieldKind::Text: return "";
    case FieldKind::I32:
    case FieldKind::I64: return 0;
    default: return nullptr;
  }
}

// The indices follow the order of FieldKind. With no further argument the alternative is
// value-initialised, so the integers are 0 and not indeterminate.
FieldValue empty_value(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return FieldValue{std::in_place_index<0>};
    case FieldKind::OptText: return FieldValue{std::in_place_index<1>};
    case FieldKind::OptBool: return FieldValue{std::in_place_index<2>};
    case FieldKind::OptU32: return FieldValue{std::in_place_index<3>};
    case FieldKind::I32: return FieldValue{std::in_place_index<4>};
    case FieldKind::OptI32: return FieldValue{std::in_place_index<5>};
    case FieldKind::I64: return FieldValue{std::in_place_index<6>};
    case FieldKind::TextList: return FieldValue{std::in_place_index<7>};
    case FieldKind::TextMap: return FieldValue{std::in_place_index<8>};
  }
  return FieldValue{};
}

}  // namespace

bool is_optional_kind(FieldKind kind) {
  return kind == FieldKind::OptText || kind == FieldKind::OptBool || kind == FieldKind::OptU32 ||
         kind == FieldKind::OptI32;
}

// A plain text, integer, list or map is required unless its default is declared; an optional kind
// is not required either way.
bool is_required(const FieldInfo& field) { return !is_optional_kind(field.kind) && !field.declared_default; }

Result<std::vector<std::optional<FieldValue>>> read_fields(const std::vector<FieldInfo>& fields,
                                                           const json& arguments, bool take) {
  // One slot per field in table order; read_params pairs slot i with member i of the record.
  std::vector<std::optional<FieldValue>> values(fields.size());
  if (!arguments.is_null() && !arguments.is_object()) return fail(invalid_type(arguments, "a map"));
  if (arguments.is_object()) {
    // nlohmann's object is a std::map: iteration is already in byte order of the keys.
    for (const auto& [key, value] : arguments.items()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        auto read = read_value(fields[i].kind, value, take);
        // Returning at once makes a bad value win over a missing field. With two text fields,
        // {"b": 1, "a": 2} reports the 2, since "a" is visited first.
        if (!read) return fail(read.error());
        values[i] = std::move(*read);
        break;
      }
    }
  }
  // Runs after the values present have been read, in table order, so the first missing required
  // field of the table is the one named.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (values[i]) continue;
    if (is_required(fields[i])) return fail(fmt::format("missing field `{}`", fields[i].name));
    values[i] = empty_value(fields[i].kind);
  }
  return values;
}

json make_schema(const std::string& record_name, const std::vector<FieldInfo>& fields) {
  json properties = json::object();
  json required = json::array();
  for (const auto& f : fields) {
    json p = kind_schema(f.kind);
    if (is_optional_kind(f.kind)) p["nullable"] = true;
    if (!f.description.empty()) p["description"] = f.description;
    if (f.declared_default) p["default"] = default_value(f.kind);
    properties[f.name] = std::move(p);
    if (is_required(f)) required.push_back(f.name);
  }
  // The json type keeps object keys sorted, so properties are listed by name, while "required" is
  // an array and keeps the table's order.
  json schema = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                 {"title", record_name},
                 {"type", "object"},
                 {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace brindlex::mcp
