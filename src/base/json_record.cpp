/*
 * Turns JSON text into an ordered tree that still holds repeated keys, and values of that tree
 * into C++ types or an error text. parse_keep_all drives the library's event parser, whose events
 * KeepAllBuilder stacks into the tree; the first refused event ends the parse. The read_value
 * forms for fixed types then check the stored type before taking a value, so strings, booleans and
 * numbers are not converted into each other, and invalid_type words a mismatch.
 */
#include "base/json_record.hpp"

#include <cmath>
#include <limits>

namespace brindlex::json_record {

namespace {


constexpr std::size_t kMaxDepth = 128;

// Builds the document as ordered_json while keeping every member of an object, repeated keys
// included (the library's own builder merges them), and enforces the nesting limit.
class KeepAllBuilder : public nlohmann::json_sax<ojson> {
 public:
  explicit KeepAllBuilder(ojson& root) : root_(root) {}

  bool null() override { return add(ojson(nullptr)); }
  bool boolean(bool v) override { return add(ojson(v)); }
  bool number_integer(number_integer_t v) override { return add(ojson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(ojson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(ojson(v)); }
  bool string(string_t& v) override { return add(ojson(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(ojson::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ojson::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = error_.find("] "); !error_.empty() && error_[0] == '[' && p != std::string::npos)
      error_.erase(0, p + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Stores a scalar or a still empty container as the root, at the end of the open array, or under
  // the pending key. The returned address is what open() stacks.
  ojson* place(ojson&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ojson& parent = *stack_.back();
    if (parent.is_array()) {
      auto& arr = parent.get_ref<ojson::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    // The ordered object is a vector of pairs underneath, and appending to that directly skips the
    // key lookup of its own emplace: {"a":1,"a":2} keeps two members.
    auto& members = static_cast<Members&>(parent.get_ref<ojson::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool add(ojson&& v) {
    place(std::move(v));
    return true;
  }
  bool open(ojson&& v) {
    // Checked before the push, so 128 open containers are allowed and the 129th is refused;
    // scalars do not count. Returning false ends the parse without a parse_error call, so this
    // text is the one reported.
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded (more than {} levels of nesting)", kMaxDepth);
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  ojson& root_;
  // Open containers, outermost first, as pointers into the tree. They stay valid because only the
  // innermost one grows: a parent's vector can reallocate only after the child inside it has been
  // closed and popped.
  std::vector<ojson*> stack_;
  // One slot is enough for nesting: in {"a":{"b":1}} the key a moves into the tree with its empty
  // object before b arrives.
  std::string key_;
  std::string error_;
};

// ---- decoding with the JSON reader's wording ----

std::string format_float(double d) {
  // Whole numbers below 1e16 keep one decimal, so a float 3 reads 3.0 and is not mistaken for an
  // integer in the message.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

std::string unexpected(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case ojson::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case ojson::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case ojson::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    // dump() adds the quotes and escapes; the replace handler keeps it from throwing on invalid
    // UTF-8.
    case ojson::value_t::string: return "string " + ojson(v).dump(-1, ' ', false, ojson::error_handler_t::replace);
    case ojson::value_t::array: return "sequence";
    default: return "map";
  }
}

template <class Int>
Result<Int> read_int(const ojson& v, std::string_view name) {
  // Unsigned comes first because is_number_integer() is also true for unsigned values, and reading
  // those as int64_t would turn large ones negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // For uint32_t the lower bound is 0, so -1 fails here as an invalid value, while 1.0 falls
    // through to the type error.
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    return static_cast<Int>(i);
  }
  return fail(invalid_type(v, name));
}

}  // namespace

Result<ojson> parse_keep_all(std::string_view text) {
  // The library would skip a byte order mark silently, so it is refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1 (byte order mark)");
  ojson root;
  KeepAllBuilder builder(root);
  bool ok = ojson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

// Converts to a sorted-key value; of repeated keys the last one wins.
nlohmann::json to_plain(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, member] : static_cast<const Members&>(v.get_ref<const ojson::object_t&>()))
        out[k] = to_plain(member);
      return out;
    }
    case ojson::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v) out.push_back(to_plain(item));
      return out;
    }
    case ojson::value_t::string: return v.get<std::string>();
    case ojson::value_t::boolean: return v.get<bool>();
    case ojson::value_t::number_integer: return v.get<std::int64_t>();
    case ojson::value_t::number_unsigned: return v.get<std::uint64_t>();
    case ojson::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

std::string invalid_type(const ojson& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

template <>
Result<std::string> read_value<std::string>(const ojson& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

template <>
Result<bool> read_value<bool>(const ojson& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

template <>
Result<std::int32_t> read_value<std::int32_t>(const ojson& v) {
  return read_int<std::int32_t>(v, "i32");
}

template <>
Result<std::uint32_t> read_value<std::uint32_t>(const ojson& v) {
  return read_int<std::uint32_t>(v, "u32");
}

template <>
Result<nlohmann::json> read_value<nlohmann::json>(const ojson& v) {
  return to_plain(v);
}

template <>
Result<std::vector<std::string>> read_value<std::vector<std::string>>(const ojson& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  // One element of the wrong type fails the whole list, and the error does not say which one.
  for (const auto& item : v) {
    auto s = read_value<std::string>(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace brindlex::json_record
