#pragma once
// The plugin tools: list_installed_plugins and open_plugin_dir.
#include "tools/tool_def.hpp"

namespace brindlex {

ToolSet::Outcome list_installed_plugins(const ToolSet& tools);
ToolSet::Outcome open_plugin_dir(const ToolSet& tools);

extern const ToolDef list_installed_plugins_tool;
extern const ToolDef open_plugin_dir_tool;

}  // namespace brindlex
