#include "core/models.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <span>

namespace brindlex {

namespace {

using ojson = nlohmann::ordered_json;
using Members = std::vector<std::pair<const std::string, ojson>>;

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
    auto& members = static_cast<Members&>(parent.get_ref<ojson::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool add(ojson&& v) {
    place(std::move(v));
    return true;
  }
  bool open(ojson&& v) {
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
  std::vector<ojson*> stack_;
  std::string key_;
  std::string error_;
};

Result<ojson> parse_keep_all(std::string_view text) {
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

// ---- decoding with the JSON reader's wording ----

std::string format_float(double d) {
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
    case ojson::value_t::string: return "string " + ojson(v).dump(-1, ' ', false, ojson::error_handler_t::replace);
    case ojson::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const ojson& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

template <class T>
Result<T> read_value(const ojson& v);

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

template <class Int>
Result<Int> read_int(const ojson& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    return static_cast<Int>(i);
  }
  return fail(invalid_type(v, name));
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
  for (const auto& item : v) {
    auto s = read_value<std::string>(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One field of a record: its key, how to read a value into the record, and what an absent key
// means (optional fields hold no value, defaulted ones keep the record's default).
template <class R>
struct Field {
  std::string_view key;
  Result<void> (*read)(R&, const ojson&);
  bool may_be_absent;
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
    // The positional form every record reader of the JSON reader also takes.
    auto expected = fmt::format("{} with {} elements", name, fields.size());
    std::size_t count = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= count) {
        if (fields[i].key == "security_warnings") continue;  // defaulted: an empty list
        return fail(fmt::format("invalid length {}, expected {}", i, expected));
      }
      if (auto r = fields[i].read(record, v[i]); !r) return fail(r.error());
    }
    if (count > fields.size()) return fail(fmt::format("invalid length {}, expected {}", count, expected));
    return record;
  }
  return fail(invalid_type(v, name));
}

constexpr Field<PipelineSecurityWarning> kWarningFields[] = {
    {"file", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::file>, false},
    {"line", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::line>, false},
    {"code_snippet", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::code_snippet>, false},
    {"concern", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::concern>, false},
    {"category", read_member<PipelineSecurityWarning, &PipelineSecurityWarning::category>, true},
};

Result<void> read_warnings(Pipeline& p, const ojson& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  p.security_warnings.clear();
  for (const auto& item : v) {
    auto w = read_record<PipelineSecurityWarning>(item, "struct PipelineSecurityWarning", kWarningFields);
    if (!w) return fail(w.error());
    p.security_warnings.push_back(std::move(*w));
  }
  return {};
}

constexpr Field<PipelineSummary> kSummaryFields[] = {
    {"pipeline_id", read_member<PipelineSummary, &PipelineSummary::pipeline_id>, false},
    {"name", read_member<PipelineSummary, &PipelineSummary::name>, false},
    {"description", read_member<PipelineSummary, &PipelineSummary::description>, false},
    {"tools", read_member<PipelineSummary, &PipelineSummary::tools>, false},
    {"input_formats", read_member<PipelineSummary, &PipelineSummary::input_formats>, false},
    {"output_formats", read_member<PipelineSummary, &PipelineSummary::output_formats>, false},
    {"tags", read_member<PipelineSummary, &PipelineSummary::tags>, false},
    {"github_url", read_member<PipelineSummary, &PipelineSummary::github_url>, false},
    {"author", read_member<PipelineSummary, &PipelineSummary::author>, false},
    {"version", read_member<PipelineSummary, &PipelineSummary::version>, false},
    {"verified", read_member<PipelineSummary, &PipelineSummary::verified>, false},
    {"forked_from", read_member<PipelineSummary, &PipelineSummary::forked_from>, true},
    {"created_at", read_member<PipelineSummary, &PipelineSummary::created_at>, true},
};

constexpr Field<Pipeline> kPipelineFields[] = {
    {"pipeline_id", read_member<Pipeline, &Pipeline::pipeline_id>, true},
    {"name", read_member<Pipeline, &Pipeline::name>, false},
    {"description", read_member<Pipeline, &Pipeline::description>, false},
    {"tools", read_member<Pipeline, &Pipeline::tools>, false},
    {"input_formats", read_member<Pipeline, &Pipeline::input_formats>, false},
    {"output_formats", read_member<Pipeline, &Pipeline::output_formats>, false},
    {"tags", read_member<Pipeline, &Pipeline::tags>, false},
    {"github_url", read_member<Pipeline, &Pipeline::github_url>, false},
    {"metadata_json", read_member<Pipeline, &Pipeline::metadata_json>, false},
    {"author", read_member<Pipeline, &Pipeline::author>, false},
    {"version", read_member<Pipeline, &Pipeline::version>, false},
    {"verified", read_member<Pipeline, &Pipeline::verified>, false},
    {"forked_from", read_member<Pipeline, &Pipeline::forked_from>, true},
    {"security_warnings", read_warnings, true},
    {"git_tag", read_member<Pipeline, &Pipeline::git_tag>, true},
    {"commit_sha", read_member<Pipeline, &Pipeline::commit_sha>, true},
    {"created_at", read_member<Pipeline, &Pipeline::created_at>, true},
    {"updated_at", read_member<Pipeline, &Pipeline::updated_at>, true},
};

}  // namespace

Result<nlohmann::json> parse_json_value(std::string_view text) {
  auto doc = parse_keep_all(text);
  if (!doc) return fail(doc.error());
  return to_plain(*doc);
}

Result<Pipeline> read_pipeline(std::string_view body) {
  auto doc = parse_keep_all(body);
  if (!doc) return fail(doc.error());
  return read_record<Pipeline>(*doc, "struct Pipeline", kPipelineFields);
}

Result<std::vector<PipelineSummary>> read_pipeline_summaries(std::string_view body) {
  auto doc = parse_keep_all(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail(invalid_type(*doc, "a sequence"));
  std::vector<PipelineSummary> out;
  out.reserve(doc->size());
  for (const auto& item : *doc) {
    auto s = read_record<PipelineSummary>(item, "struct PipelineSummary", kSummaryFields);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::string write_pipeline_summaries(const std::vector<PipelineSummary>& summaries) {
  ojson list = ojson::array();
  for (const auto& s : summaries) {
    ojson o = ojson::object();
    o["pipeline_id"] = s.pipeline_id;
    o["name"] = s.name;
    o["description"] = s.description;
    o["tools"] = s.tools;
    o["input_formats"] = s.input_formats;
    o["output_formats"] = s.output_formats;
    o["tags"] = s.tags;
    o["github_url"] = s.github_url;
    o["author"] = s.author;
    o["version"] = s.version;
    o["verified"] = s.verified;
    if (s.forked_from) o["forked_from"] = *s.forked_from;
    if (s.created_at) o["created_at"] = *s.created_at;
    list.push_back(std::move(o));
  }
  // Texts built elsewhere may hold invalid UTF-8; writing must not fail on them.
  return list.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace brindlex
