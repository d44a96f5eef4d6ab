#pragma once
// A viewer plugin's manifest.json: the records the viewer keeps of it, their readers, and the
// plugin list written for the viewer page.
//
// A plugin is a folder directly inside the plugins directory holding manifest.json, its entry
// script ("index.js" unless `entry` names another) and optionally a stylesheet (`style`). The
// folder is named after the manifest's `name`: every asset address is built from it.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brindlex {

// How the data endpoint reads a plugin's file as a table. `type` "docker" runs the command
// templates in a throw-away container of `image`; any other type runs them on the host.
// Templates hold "{file}", "{start}" and "{end}".
struct DataSource {
  std::string type;
  std::string image;
  std::string row_count;
  std::string metadata;
  std::string rows;
  std::vector<std::string> col_headers;
  std::string meta_parse = "none";  // "none", "vcf_style" or "bam_style"
  bool allow_nonzero_exit = false;
  std::vector<DataSource> fallback;

  bool operator==(const DataSource&) const = default;
};

// Which runs a pipeline viewer fits (the manifest's `rules` are not kept here).
struct PipelineMatch {
  std::vector<std::string> names;
  std::vector<std::string> required_files;

  bool operator==(const PipelineMatch&) const = default;
};

// The viewer's record of one plugin.
struct PluginManifest {
  std::string name;  // never empty
  std::string version = "0.0.0";
  std::string description;
  std::vector<std::string> extensions;
  std::string entry = "index.js";
  std::optional<std::string> style;
  std::optional<DataSource> data_source;
  std::optional<std::string> plugin_type;
  std::optional<PipelineMatch> pipeline_match;

  bool operator==(const PluginManifest&) const = default;
};

// One way a pipeline viewer claims a result folder: the run's pipeline is one of `names` (any
// ASCII case), or every one of `required_files` lies at the top of the folder.
struct MatchRule {
  std::vector<std::string> names;
  std::vector<std::string> required_files;

  bool operator==(const MatchRule&) const = default;
};

// An installed pipeline viewer: its name and match rules.
struct PipelineViewer {
  std::string name;
  std::vector<MatchRule> rules;

  bool operator==(const PipelineViewer&) const = default;
};

// The manifest.json texts of the plugin folders directly inside `plugins_dir` (links to folders
// count), by folder name. Folders whose manifest cannot be read are left
// out; a missing or unreadable directory gives none. Blocking file work.
std::vector<std::string> read_manifest_texts(const std::filesystem::path& plugins_dir);

// Reads the text of one manifest.json. Nothing when it is no plugin manifest: not exactly one
// JSON value (a byte-order mark included), not an object, or without a non-empty string `name`.
// Keys of the wrong type fall back to their defaults; a `data_source` or `pipeline_match` that
// does not read is left out. Of a key given twice the later one counts.
std::optional<PluginManifest> read_plugin_manifest(std::string_view text);
// The same of a parsed manifest.
std::optional<PluginManifest> read_plugin_manifest_value(const nlohmann::json& manifest);

// Strict readers of the two nested records: an object whose present keys hold exactly their
// field's JSON type (null is a wrong type), or the positional array form. A bad `fallback`
// entry at any depth fails the whole value. The error text is never shown to anybody.
Result<DataSource> read_data_source(const nlohmann::json& value);
Result<PipelineMatch> read_pipeline_match(const nlohmann::json& value);

// Lenient readings of a parsed manifest, any JSON value: a key of another type counts as absent,
// and list items that are not text are skipped.
//
// A top-level text value.
std::optional<std::string> manifest_text(const nlohmann::json& manifest, const char* key);
// The text items of "extensions".
std::vector<std::string> manifest_extensions(const nlohmann::json& manifest);
// The match rules of a manifest whose plugin_type is "pipeline": the entries of
// pipeline_match's "rules" in order (one that is no object matches nothing), then pipeline_match's
// own names and required_files when either holds an item. None for other plugins.
std::vector<MatchRule> pipeline_match_rules(const nlohmann::json& manifest);
// The pipeline viewer of a manifest with a non-empty text name and at least one match rule.
std::optional<PipelineViewer> pipeline_viewer_of(const nlohmann::json& manifest);
// Whether a rule claims a folder with that run pipeline name and those top-level file names
// (required files only when both lists hold some).
bool rule_claims(const MatchRule& rule, const std::optional<std::string>& run_pipeline,
                 const std::set<std::string>& top_level);
// Whether one of the manifest's match rules names the pipeline (ASCII case ignored).
bool manifest_claims_pipeline(const nlohmann::json& manifest, std::string_view pipeline);

// The plugin list for the viewer page: one line of compact JSON, keys in field order, optional
// fields left out when absent, every data source with all nine keys.
std::string write_plugin_manifests(const std::vector<PluginManifest>& manifests);

// One record as an ordered JSON object (the form write_plugin_manifests uses).
nlohmann::ordered_json data_source_json(const DataSource& source);
nlohmann::ordered_json plugin_manifest_json(const PluginManifest& manifest);

}  // namespace brindlex
