#include "plugins/manifest.hpp"

#include <array>

#include "core/atomic_file.hpp"
#include "core/models.hpp"

namespace brindlex {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Result<void> read_text(const json& v, std::string& out) {
  if (!v.is_string()) return fail("expected a string");
  out = v.get<std::string>();
  return {};
}

Result<void> read_texts(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail("expected an array of strings");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return fail("expected an array of strings");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Result<void> read_flag(const json& v, bool& out) {
  if (!v.is_boolean()) return fail("expected a boolean");
  out = v.get<bool>();
  return {};
}

Result<void> read_fallbacks(const json& v, std::vector<DataSource>& out) {
  if (!v.is_array()) return fail("expected an array of data sources");
  std::vector<DataSource> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    auto source = read_data_source(item);
    if (!source) return fail(source.error());
    items.push_back(std::move(*source));
  }
  out = std::move(items);
  return {};
}

// A record's fields in their positional order: the key and how its value is read.
template <class R>
using FieldReader = Result<void> (*)(R&, const json&);

template <class R, std::size_t N>
Result<R> read_fields(const json& v, const std::array<std::pair<std::string_view, FieldReader<R>>, N>& fields,
                      std::size_t min_positional) {
  R record{};
  if (v.is_object()) {
    for (const auto& [key, read] : fields) {
      auto it = v.find(std::string(key));
      if (it == v.end()) continue;
      if (auto r = read(record, *it); !r) return fail(std::string(key) + ": " + r.error());
    }
    return record;
  }
  if (v.is_array()) {
    if (v.size() < min_positional || v.size() > N) return fail("wrong number of elements");
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = fields[i].second(record, v[i]); !r) return fail(std::string(fields[i].first) + ": " + r.error());
    return record;
  }
  return fail("expected an object or an array");
}

#define BRINDLEX_FIELD(R, member, reader) \
  std::pair<std::string_view, FieldReader<R>> { #member, [](R& r, const json& v) { return reader(v, r.member); } }

const std::array<std::pair<std::string_view, FieldReader<DataSource>>, 9>& data_source_fields() {
  static const std::array<std::pair<std::string_view, FieldReader<DataSource>>, 9> fields{
      BRINDLEX_FIELD(DataSource, type, read_text),
      BRINDLEX_FIELD(DataSource, image, read_text),
      BRINDLEX_FIELD(DataSource, row_count, read_text),
      BRINDLEX_FIELD(DataSource, metadata, read_text),
      BRINDLEX_FIELD(DataSource, rows, read_text),
      BRINDLEX_FIELD(DataSource, col_headers, read_texts),
      BRINDLEX_FIELD(DataSource, meta_parse, read_text),
      BRINDLEX_FIELD(DataSource, allow_nonzero_exit, read_flag),
      BRINDLEX_FIELD(DataSource, fallback, read_fallbacks),
  };
  return fields;
}

const std::array<std::pair<std::string_view, FieldReader<PipelineMatch>>, 2>& pipeline_match_fields() {
  static const std::array<std::pair<std::string_view, FieldReader<PipelineMatch>>, 2> fields{
      BRINDLEX_FIELD(PipelineMatch, names, read_texts),
      BRINDLEX_FIELD(PipelineMatch, required_files, read_texts),
  };
  return fields;
}

#undef BRINDLEX_FIELD

// A top-level string value, or nothing for a missing key or another type.
std::optional<std::string> string_at(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<DataSource> read_data_source(const json& value) {
  bool has_type = !value.is_object() || value.contains("type");
  if (!has_type) return fail("type: missing");
  return read_fields<DataSource>(value, data_source_fields(), 1);
}

Result<PipelineMatch> read_pipeline_match(const json& value) {
  return read_fields<PipelineMatch>(value, pipeline_match_fields(), 0);
}

std::vector<std::string> read_manifest_texts(const std::filesystem::path& plugins_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(plugins_dir, ec)) return out;
  std::filesystem::directory_iterator it(plugins_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!std::filesystem::is_directory(it->path(), entry_ec)) continue;
    if (auto text = read_whole_file(it->path() / "manifest.json")) out.push_back(std::move(*text));
  }
  return out;
}

std::optional<PluginManifest> read_plugin_manifest(std::string_view text) {
  auto doc = parse_json_value(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& m = *doc;
  auto name = string_at(m, "name");
  if (!name || name->empty()) return std::nullopt;

  PluginManifest out;
  out.name = std::move(*name);
  if (auto v = string_at(m, "version")) out.version = std::move(*v);
  if (auto v = string_at(m, "description")) out.description = std::move(*v);
  if (auto it = m.find("extensions"); it != m.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) out.extensions.push_back(item.get<std::string>());
  if (auto v = string_at(m, "entry")) out.entry = std::move(*v);
  out.style = string_at(m, "style");
  if (auto it = m.find("data_source"); it != m.end())
    if (auto source = read_data_source(*it)) out.data_source = std::move(*source);
  out.plugin_type = string_at(m, "plugin_type");
  if (auto it = m.find("pipeline_match"); it != m.end())
    if (auto match = read_pipeline_match(*it)) out.pipeline_match = std::move(*match);
  return out;
}

ojson data_source_json(const DataSource& s) {
  ojson o = ojson::object();
  o["type"] = s.type;
  o["image"] = s.image;
  o["row_count"] = s.row_count;
  o["metadata"] = s.metadata;
  o["rows"] = s.rows;
  o["col_headers"] = s.col_headers;
  o["meta_parse"] = s.meta_parse;
  o["allow_nonzero_exit"] = s.allow_nonzero_exit;
  ojson fallbacks = ojson::array();
  for (const auto& f : s.fallback) fallbacks.push_back(data_source_json(f));
  o["fallback"] = std::move(fallbacks);
  return o;
}

ojson plugin_manifest_json(const PluginManifest& m) {
  ojson o = ojson::object();
  o["name"] = m.name;
  o["version"] = m.version;
  o["description"] = m.description;
  o["extensions"] = m.extensions;
  o["entry"] = m.entry;
  if (m.style) o["style"] = *m.style;
  if (m.data_source) o["data_source"] = data_source_json(*m.data_source);
  if (m.plugin_type) o["plugin_type"] = *m.plugin_type;
  if (m.pipeline_match) {
    ojson match = ojson::object();
    match["names"] = m.pipeline_match->names;
    match["required_files"] = m.pipeline_match->required_files;
    o["pipeline_match"] = std::move(match);
  }
  return o;
}

std::string write_plugin_manifests(const std::vector<PluginManifest>& manifests) {
  ojson list = ojson::array();
  for (const auto& m : manifests) list.push_back(plugin_manifest_json(m));
  // Records built in code may hold invalid UTF-8; writing must not throw on them.
  return list.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace brindlex
