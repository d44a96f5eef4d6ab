#pragma once
// Viewer plugins on this computer: the registry's plugin list, installing (and updating) a plugin
// from its GitHub folder, the installed list, removal, and the default plugins a desktop start
// installs. Plain functions that take everything as arguments and read no settings (except
// auto_install_defaults); the window commands and the default-plugin task call them.
//
// An install downloads manifest.json, the entry script and the optional stylesheet through
// GitHub's raw-file endpoint into a staging folder beside the target and renames it into place
// once every file arrived: a half-written plugin never counts as installed, and a failed update
// leaves the old version working.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brindlex {

// Registry answers about plugins and plugin files (scripts, stylesheets, manifests) are at most
// this long: a longer answer fails its request (HttpRequest::max_body) instead of filling memory.
inline constexpr std::size_t kMaxPluginDownload = 20 * 1024 * 1024;

// One entry of the registry's plugin list (GET {registry}/api/plugins).
struct RegistryPlugin {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string github_url;  // the plugin's folder on GitHub

  bool operator==(const RegistryPlugin&) const = default;
};

// What an install wrote.
struct InstallResult {
  std::string name;     // the plugin folder's name
  std::string version;  // the manifest's version, "?" when it has no text version
  std::vector<std::string> extensions;
  std::string location;  // the plugin folder's full path

  bool operator==(const InstallResult&) const = default;
};

// One installed plugin as its manifest.json describes it.
struct InstalledPlugin {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::vector<std::string> extensions;

  bool operator==(const InstalledPlugin&) const = default;
};

// The registry's plugin list, in its order. The address must be https (http only to loopback);
// time-outs: 10 s to connect, 30 s in all. Errors: the HTTP client's text, or
// "Registry returned HTTP 404 Not Found" and the like.
boost::asio::awaitable<Result<std::vector<RegistryPlugin>>> list_registry(std::string registry_url);

// The same list as the JSON value that arrived (the same checks and errors), for readers that
// need keys the records leave out.
boost::asio::awaitable<Result<nlohmann::json>> registry_list_json(std::string registry_url);

// The manifest.json text of the plugin kept in the GitHub folder `github_url` (the repository's
// root or a sub-folder of it, on branch "main" unless the address names one). Errors:
// "Invalid GitHub URL: {url}", the HTTP client's text, "Failed to download manifest.json: HTTP
// 404 Not Found" and the like.
boost::asio::awaitable<Result<std::string>> fetch_plugin_manifest(std::string github_url);

// Installs or updates the plugin the registry lists under `name` (case-sensitive) into
// `plugins_dir`. Files of an earlier version that the new manifest does not name stay.
boost::asio::awaitable<Result<InstallResult>> install_one(std::string name, std::string registry_url,
                                                          std::filesystem::path plugins_dir);

// The plugin folders of `plugins_dir` whose manifest.json reads as an InstalledPlugin (text
// `name` and `version` required), in directory order. Never fails: problems leave entries out.
std::vector<InstalledPlugin> list_installed(const std::filesystem::path& plugins_dir);

// Removes the plugin folder `name` with everything in it (a symbolic link as a link). Nothing
// there is success; a plain file there is an error.
Result<void> uninstall_one(std::string_view name, const std::filesystem::path& plugins_dir);

// A plugin or folder name must be one plain path component: not empty, not "." or "..", without
// "/" or "\".
Result<void> check_plugin_name(std::string_view name);

// The default plugins' registry names, in install order.
const std::vector<std::string>& default_plugin_names();

// Installs, one after another, each default plugin that `plugins_dir` has nothing under, and
// writes one line per attempt to `err`: "auto-installed plugin '{}' v{}" or
// "failed to auto-install plugin '{}': {}". Gives the failed names with their errors, in order.
struct DefaultInstallFailure {
  std::string name;
  std::string error;
};
boost::asio::awaitable<std::vector<DefaultInstallFailure>> install_missing_defaults(
    std::string registry_url, std::filesystem::path plugins_dir, std::ostream& err);

// True the first time a process asks: the default install runs once per process, whether the
// desktop start or the first result view starts it.
bool claim_default_install();

// The desktop start's background task: the settings' plugins folder and registry, lines to
// standard error.
boost::asio::awaitable<void> auto_install_defaults();

// The records as the window receives them: objects with the keys in field order.
nlohmann::ordered_json registry_plugin_json(const RegistryPlugin& plugin);
nlohmann::ordered_json install_result_json(const InstallResult& result);
nlohmann::ordered_json installed_plugin_json(const InstalledPlugin& plugin);

}  // namespace brindlex
