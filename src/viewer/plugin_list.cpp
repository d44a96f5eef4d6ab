#include "viewer/page.hpp"

namespace brindlex::viewer {

// No plugins until the manifest reader is in.
std::string plugin_list_json(const PluginList&) { return "[]"; }
PluginList scan_plugin_list(const std::string&) { return nullptr; }

}  // namespace brindlex::viewer
