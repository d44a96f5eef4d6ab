// The plugin tools: the installed viewer plugins and their folder on this computer.
#include "tools/plugin_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/models.hpp"
#include "base/platform.hpp"
#include "plugins/manifest.hpp"

namespace brindlex {

namespace fs = std::filesystem;

namespace {

// Falls back when the manifest is no object, the key is missing or its value is not a string, so a
// numeric version such as 2 yields the fallback. An empty string counts as present and is returned
// as it is.
std::string text_or(const nlohmann::json& manifest, const char* key, std::string fallback) {
  if (!manifest.is_object()) return fallback;
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Skips entries that are not strings: ["bam", 3, "vcf"] gives "bam, vcf". A missing or non-array
// field gives empty text.
std::string extensions_of(const nlohmann::json& manifest) {
  std::string out;
  if (!manifest.is_object()) return out;
  auto it = manifest.find("extensions");
  if (it == manifest.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += item.get<std::string>();
  }
  return out;
}

}  // namespace

// constinit demands compile-time initialisation, so other files' static initialisers can use this
// object whatever order they run in.
constinit const ToolDef list_installed_plugins_tool = tool<&list_installed_plugins>("list_installed_plugins");

ToolSet::Outcome list_installed_plugins(const ToolSet& tools) {
  const std::string dir = tools.config().plugins_dir;
  const std::string none = fmt::format("No plugins installed.\nPlugins directory: {}", dir);
  std::vector<nlohmann::json> manifests;
  // Texts that do not parse are dropped silently and not counted, so a folder holding only broken
  // manifests is reported as having no plugins.
  for (const auto& text : read_manifest_texts(dir))
    if (auto doc = parse_json_value(text)) manifests.push_back(std::move(*doc));
  if (manifests.empty()) co_return mcp::ToolResult::success(none);

  std::string out = fmt::format("Installed plugins ({}):\n", manifests.size());
  for (const auto& m : manifests)
    out += fmt::format("\n  {} v{}\n    {}\n    Extensions: {}\n", text_or(m, "name", "unknown"),
                       text_or(m, "version", "?"), text_or(m, "description", ""), extensions_of(m));
  out += fmt::format("\nPlugins directory: {}", dir);
  co_return mcp::ToolResult::success(out);
}

constinit const ToolDef open_plugin_dir_tool = tool<&open_plugin_dir>("open_plugin_dir");

ToolSet::Outcome open_plugin_dir(const ToolSet& tools) {
  // dir below refers into this local copy, which lives in the coroutine frame and so outlasts
  // every use of it.
  const AppConfig settings = tools.config();
  const std::string& dir = settings.plugins_dir;
  std::error_code ec;
  // A directory that already exists is no error here, and the error_code overload reports failures
  // through ec instead of throwing.
  fs::create_directories(dir, ec);
  if (ec) co_return mcp::ToolResult::error(fmt::format("Failed to create plugins directory '{}': {}", dir, ec.message()));
  if (auto opened = platform::open_with_system(dir); !opened)
    co_return mcp::ToolResult::error(fmt::format("Failed to open directory '{}': {}", dir, opened.error()));
  // Trailing slashes go first because the guide path starts with one; otherwise the link would
  // contain a double slash.
  std::string registry = settings.registry_url;
  while (!registry.empty() && registry.back() == '/') registry.pop_back();
  co_return mcp::ToolResult::success(fmt::format(
      "Opened plugins directory: {}\n\nTo create a new plugin, see the guide:\n{}/plugins/guide", dir, registry));
}

}  // namespace brindlex
