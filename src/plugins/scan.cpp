/*
 * Turns the manifests in the plugins directory into records and answers requests for a single
 * plugin file. A scan goes from text through JSON to record and drops whatever does not read; a
 * file request resolves its path, checks that it lies inside the directory, then reads it. Nothing
 * is kept between calls.
 */
#include "plugins/scan.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "core/models.hpp"
#include "plugins/manifest.hpp"

namespace brindlex {
namespace fs = std::filesystem;


std::vector<ScannedPlugin> scan_plugin_folders(const fs::path& dir) {
  std::vector<ScannedPlugin> found;
  for (const auto& text : read_manifest_texts(dir)) {
    if (!is_valid_utf8(text)) continue;
    auto value = parse_json_value(text);
    if (!value) continue;
    // The record is built from the value before the value is moved in beside it, so both halves
    // come from one parse.
    if (auto manifest = read_plugin_manifest_value(*value)) found.push_back({std::move(*manifest), std::move(*value)});
  }
  return found;
}

std::vector<PluginManifest> scan_plugins(const fs::path& dir) {
  std::vector<PluginManifest> found;
  for (auto& plugin : scan_plugin_folders(dir)) found.push_back(std::move(plugin.manifest));
  return found;
}

// The last dot decides: "app.min.js" gives "js", while ".js" counts as having no extension. Case
// matters, so "LOGO.PNG" gets application/octet-stream.
std::string plugin_asset_content_type(const fs::path& file) {
  const std::string name = file.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"js", "application/javascript"}, {"css", "text/css"},       {"html", "text/html"},
      {"json", "application/json"},     {"png", "image/png"},      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},           {"svg", "image/svg+xml"}, {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : table)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

PluginAsset read_plugin_asset(const std::string& plugins_dir, std::string_view name, std::string_view path) {
  const PluginAsset not_found;
  if (plugins_dir.empty()) return not_found;
  std::error_code ec;
  // An absolute `path` replaces what is joined before it, so "/etc/hosts" resolves outside the
  // root and gets 403 from the component check below. A path that does not exist fails here and
  // gives 404.
  const fs::path file = fs::canonical(fs::path(plugins_dir) / fs::path(name) / fs::path(path), ec);
  if (ec) return not_found;
  const fs::path root = fs::canonical(plugins_dir, ec);
  if (ec) return not_found;
  // Component by component: a sibling such as "plugins2" is not inside "plugins".
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end()) return PluginAsset{403, "text/plain", "Forbidden"};
  if (!fs::is_regular_file(file, ec)) return not_found;
  auto bytes = read_whole_file(file);
  if (!bytes) return not_found;
  return PluginAsset{200, plugin_asset_content_type(file), std::move(*bytes)};
}

}  // namespace brindlex
