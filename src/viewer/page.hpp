#pragma once
// The viewer page and logo, built into the program from src/viewer/page.
#include <string>
#include <string_view>

#include "viewer/viewer.hpp"

namespace brindlex::viewer {

// The page with its two globals filled in: `plugins_json` and `viewer_json` are JSON texts,
// written into the page's script so that no "<", ">", "&", U+2028 or U+2029 in them can end the
// script (their parsed values stay the same). `nonce` allows that one inline script.
std::string render_index_page(std::string_view plugins_json, std::string_view viewer_json, std::string_view nonce);

// The page's Content-Security-Policy: its own inline script by nonce, everything else from the
// viewer itself.
std::string page_security_policy(std::string_view nonce);

// The plugin list as the page's PLUGINS value ("[]" for no list).
std::string plugin_list_json(const PluginList& plugins);
// The plugins found in `dir`, as a new shared list.
PluginList scan_plugin_list(const std::string& dir);

// JSON text made safe inside a script element.
std::string script_safe_json(std::string_view json);

std::string_view logo_png();

}  // namespace brindlex::viewer
