/*
 * Turns the manifest.json texts of plugin folders into records, decides which pipeline runs a
 * plugin claims, and writes the records back as JSON. Texts are read from disk in folder order,
 * parsed, and then taken apart either by field tables (data source, pipeline match) or by small
 * lookups that treat a missing or wrongly typed value as absent. Reading is lenient: apart from
 * the name, a faulty part is left out and the manifest still counts. The claim functions work on
 * the raw JSON rather than the record, because the record's pipeline match has no place for the
 * "rules" list. The code keeps no state between calls.
 */
#include "plugins/manifest.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "core/models.hpp"

namespace brindlex {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using json_record::Field;
using json_record::field;
using json_record::Presence;

// Declared ahead because table and functions need each other: a data source holds fallback sources
// that are read and written through the same table.
Result<void> read_fallbacks(DataSource& source, const ojson& v);
void write_fallbacks(const DataSource& source, std::string_view key, ojson& object);

// Only the type is required; a positional form may end after it.
constexpr Field<DataSource> kDataSourceFields[] = {
    field<&DataSource::type>("type"),
    field<&DataSource::image>("image", Presence::Defaulted),
    field<&DataSource::row_count>("row_count", Presence::Defaulted),
    field<&DataSource::metadata>("metadata", Presence::Defaulted),
    field<&DataSource::rows>("rows", Presence::Defaulted),
    field<&DataSource::col_headers>("col_headers", Presence::Defaulted),
    field<&DataSource::meta_parse>("meta_parse", Presence::Defaulted),
    field<&DataSource::allow_nonzero_exit>("allow_nonzero_exit", Presence::Defaulted),
    {"fallback", read_fallbacks, true, true, write_fallbacks},
};

// Both lists may be missing. A "rules" list beside them is not part of this record;
// pipeline_match_rules reads it from the raw manifest.
constexpr Field<PipelineMatch> kPipelineMatchFields[] = {
    field<&PipelineMatch::names>("names", Presence::Defaulted),
    field<&PipelineMatch::required_files>("required_files", Presence::Defaulted),
};

// Recursive through the table: a fallback may have fallbacks of its own. If one of them fails to
// read, the error passes up and the outermost source fails too.
Result<void> read_fallbacks(DataSource& source, const ojson& v) {
  auto list = json_record::read_record_list<DataSource>(v, "struct DataSource", kDataSourceFields);
  if (!list) return fail(list.error());
  source.fallback = std::move(*list);
  return {};
}

void write_fallbacks(const DataSource& source, std::string_view key, ojson& object) {
  object[std::string(key)] = json_record::write_record_list<DataSource>(source.fallback, kDataSourceFields);
}

std::vector<std::string> text_items(const json& object, std::string_view key) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  // Items that are not text are skipped, not reported: ["bam", 3, "bai"] gives "bam" and "bai".
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

Result<DataSource> read_data_source(const json& value) {
  // The field readers work on ordered_json, so the value is converted into a copy first.
  return json_record::read_record<DataSource>(ojson(value), "struct DataSource", kDataSourceFields);
}

Result<PipelineMatch> read_pipeline_match(const json& value) {
  return json_record::read_record<PipelineMatch>(ojson(value), "struct PipelineMatch", kPipelineMatchFields);
}

std::vector<std::string> read_manifest_texts(const std::filesystem::path& plugins_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(plugins_dir, ec)) return out;
  std::vector<std::filesystem::path> folders;
  std::filesystem::directory_iterator it(plugins_dir, ec), end;
  // An error while stepping ends the scan but keeps the folders found so far.
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry that cannot be examined is passed over without
    // ending the loop.
    std::error_code entry_ec;
    if (std::filesystem::is_directory(it->path(), entry_ec)) folders.push_back(it->path());
  }
  // By name, so that of two plugins claiming the same thing the same one wins on every machine.
  std::sort(folders.begin(), folders.end());
  // A folder whose manifest cannot be read adds nothing, so positions in the result do not match
  // positions in the folder list.
  for (const auto& folder : folders)
    if (auto text = read_whole_file(folder / "manifest.json")) out.push_back(std::move(*text));
  return out;
}

std::optional<PluginManifest> read_plugin_manifest(std::string_view text) {
  auto doc = parse_json_value(text);
  if (!doc) return std::nullopt;
  return read_plugin_manifest_value(*doc);
}

std::optional<PluginManifest> read_plugin_manifest_value(const json& m) {
  if (!m.is_object()) return std::nullopt;
  auto name = manifest_text(m, "name");
  // The name is the one thing a manifest must have. Without a version the record keeps its
  // default, whereas list_installed leaves such a plugin out.
  if (!name || name->empty()) return std::nullopt;

  PluginManifest out;
  out.name = std::move(*name);
  if (auto v = manifest_text(m, "version")) out.version = std::move(*v);
  if (auto v = manifest_text(m, "description")) out.description = std::move(*v);
  out.extensions = manifest_extensions(m);
  if (auto v = manifest_text(m, "entry")) out.entry = std::move(*v);
  out.style = manifest_text(m, "style");
  // A data source that does not read leaves the field unset, just as if the key were missing; no
  // error is passed on.
  if (auto it = m.find("data_source"); it != m.end())
    if (auto source = read_data_source(*it)) out.data_source = std::move(*source);
  out.plugin_type = manifest_text(m, "plugin_type");
  if (auto it = m.find("pipeline_match"); it != m.end())
    if (auto match = read_pipeline_match(*it)) out.pipeline_match = std::move(*match);
  return out;
}

std::optional<std::string> manifest_text(const json& manifest, const char* key) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> manifest_extensions(const json& manifest) { return text_items(manifest, "extensions"); }

std::vector<MatchRule> pipeline_match_rules(const json& manifest) {
  std::vector<MatchRule> rules;
  // An absent plugin_type compares unequal to "pipeline", so it gives no rules either.
  if (!manifest.is_object() || manifest_text(manifest, "plugin_type") != "pipeline") return rules;
  auto m = manifest.find("pipeline_match");
  if (m == manifest.end() || !m->is_object()) return rules;
  // Listed rules come first, then the one formed by the keys beside them. A "rules" list with one
  // item plus a "required_files" next to it gives two rules. A listed rule with nothing usable in
  // it is kept, though rule_claims cannot match it.
  if (auto list = m->find("rules"); list != m->end() && list->is_array())
    for (const auto& rule : *list) rules.push_back({text_items(rule, "names"), text_items(rule, "required_files")});
  MatchRule own{text_items(*m, "names"), text_items(*m, "required_files")};
  // Added when it has content; otherwise a manifest without any rule would look like a pipeline
  // viewer to pipeline_viewer_of.
  if (!own.names.empty() || !own.required_files.empty()) rules.push_back(std::move(own));
  return rules;
}

std::optional<PipelineViewer> pipeline_viewer_of(const json& manifest) {
  auto rules = pipeline_match_rules(manifest);
  if (rules.empty()) return std::nullopt;
  auto name = manifest_text(manifest, "name");
  if (!name || name->empty()) return std::nullopt;
  return PipelineViewer{std::move(*name), std::move(rules)};
}

bool rule_claims(const MatchRule& rule, const std::optional<std::string>& run_pipeline,
                 const std::set<std::string>& top_level) {
  // One matching name is enough, upper and lower case ASCII being equal. If none matches, the
  // files still get their chance.
  if (run_pipeline)
    for (const auto& n : rule.names)
      if (iequals_ascii(n, *run_pipeline)) return true;
  // all_of is true for an empty list, so without this test a rule that has names alone would claim
  // every run.
  if (rule.required_files.empty() || top_level.empty()) return false;
  // Each file must be there under its exact name: with "a.html" and "b.tsv" required, a run that
  // has just "a.html" is not claimed.
  return std::all_of(rule.required_files.begin(), rule.required_files.end(),
                     [&](const std::string& f) { return top_level.contains(f); });
}

// Goes by names alone; a rule that has nothing but required files does not match here, unlike in
// rule_claims.
bool manifest_claims_pipeline(const json& manifest, std::string_view pipeline) {
  for (const auto& rule : pipeline_match_rules(manifest))
    for (const auto& n : rule.names)
      if (iequals_ascii(n, pipeline)) return true;
  return false;
}

ojson data_source_json(const DataSource& s) { return json_record::write_record<DataSource>(s, kDataSourceFields); }

// Keys appear in the order they are set here. The first five are written even when empty, the
// others when they hold a value, so a reader can tell an absent style from an empty one.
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
  if (m.pipeline_match)
    o["pipeline_match"] = json_record::write_record<PipelineMatch>(*m.pipeline_match, kPipelineMatchFields);
  return o;
}

std::string write_plugin_manifests(const std::vector<PluginManifest>& manifests) {
  ojson list = ojson::array();
  for (const auto& m : manifests) list.push_back(plugin_manifest_json(m));
  // Records built in code may hold invalid UTF-8; writing must not throw on them.
  return list.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace brindlex
