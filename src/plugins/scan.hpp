#pragma once
// The installed viewer plugins: the scan of the plugins directory, and the files served to the
// viewer page under "/plugin/{name}/{*path}".
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest.hpp"

namespace brindlex {

// One manifest per folder directly inside `dir` (links to folders count) whose manifest.json
// reads as a plugin, by folder name. Never fails: a missing or unreadable directory or a bad
// folder gives fewer plugins, silently. Blocking file work.
std::vector<PluginManifest> scan_plugins(const std::filesystem::path& dir);

// The same scan, each plugin's record beside the JSON value it was read from (for the lenient
// readers of manifest.hpp, such as a pipeline viewer's match rules).
struct ScannedPlugin {
  PluginManifest manifest;
  nlohmann::json value;
};
std::vector<ScannedPlugin> scan_plugin_folders(const std::filesystem::path& dir);

// The answer to a plugin file request: 200 with the file, 404 "Not found", 403 "Forbidden".
struct PluginAsset {
  int status = 404;
  std::string content_type = "text/plain";
  std::string body = "Not found";
};

// `name`/`path` joined under `plugins_dir` and resolved (links, "." and ".."); only a file whose
// real location lies inside the real plugins directory is read.
PluginAsset read_plugin_asset(const std::string& plugins_dir, std::string_view name, std::string_view path);

// The content type of a served plugin file, by the extension of its resolved name.
std::string plugin_asset_content_type(const std::filesystem::path& file);

}  // namespace brindlex
