/*
 * Declares two tool bodies and the rows that publish them; the status check takes a record with a
 * run name, the listing takes no arguments.
 */
#pragma once
// The run status tools: check_status and list_running_pipelines.
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct StatusParams {
  std::string run_name;
  static const mcp::RecordDef<StatusParams>& def();
};

ToolSet::Outcome check_status(const ToolSet& tools, const StatusParams& params);
ToolSet::Outcome list_running_pipelines(const ToolSet& tools);

extern const ToolDef check_status_tool;
extern const ToolDef list_running_pipelines_tool;

}  // namespace brindlex
