/*
 * Declares the two tools that read pipeline listings from the registry, with the search's one
 * parameter.
 */
#pragma once
// The registry listing tools: search_pipelines and list_pipelines.
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct SearchParams {
  std::string query;
  static const mcp::RecordDef<SearchParams>& def();
};

ToolSet::Outcome search_pipelines(const ToolSet& tools, const SearchParams& params);
ToolSet::Outcome list_pipelines(const ToolSet& tools);

// Both are constinit in the source file, so they are ready before any dynamic initialisation.
extern const ToolDef search_pipelines_tool;
extern const ToolDef list_pipelines_tool;

}  // namespace brindlex
