/*
 * Writes a plugin list as JSON text and scans a directory into a new one.
 */
#include "plugins/manifest.hpp"
#include "plugins/scan.hpp"
#include "viewer/page.hpp"

namespace brindlex::viewer {

std::string plugin_list_json(const PluginList& plugins) {
  if (!plugins) return "[]";
  try {
    return write_plugin_manifests(*plugins);
  } catch (const std::exception&) {
    // A failed write reads as no plugins, so the page still renders.
    return "[]";
  }
}

PluginList scan_plugin_list(const std::string& dir) {
  return std::make_shared<const std::vector<PluginManifest>>(scan_plugins(dir));
}

}  // namespace brindlex::viewer
