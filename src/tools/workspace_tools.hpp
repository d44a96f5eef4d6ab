#pragma once
// get_workspace_info: the workspace summary, the assistant's first call.
#include "tools/tool_def.hpp"

namespace brindlex {

ToolSet::Outcome get_workspace_info(const ToolSet& tools);

extern const ToolDef get_workspace_info_tool;

}  // namespace brindlex
