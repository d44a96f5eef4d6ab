/*
 * Answers the two listing tools by asking the registry client held by the ToolSet. Both take the
 * same path: a failed call becomes a tool error with its own prefix, and a result goes through
 * write_pipeline_summaries, so search and list give the same form of output.
 */
#include "tools/registry_tools.hpp"

#include "core/api_client.hpp"
#include "core/models.hpp"

namespace brindlex {

const mcp::RecordDef<SearchParams>& SearchParams::def() {
  static const auto d = described_record<SearchParams>("SearchParams", {
      {"query", &SearchParams::query}
  });
  return d;
}

constinit const ToolDef search_pipelines_tool = tool<&search_pipelines>("search_pipelines");

ToolSet::Outcome search_pipelines(const ToolSet& tools, const SearchParams& params) {
  // The keyword goes out exactly as given: an empty text is an empty search.
  auto found = co_await tools.registry().search(params.query);
  if (!found) co_return mcp::ToolResult::error("Search failed: " + found.error().to_string());
  co_return mcp::ToolResult::success(write_pipeline_summaries(*found));
}

constinit const ToolDef list_pipelines_tool = tool<&list_pipelines>("list_pipelines");

// Takes no parameters, so unlike the search it needs no record definition.
ToolSet::Outcome list_pipelines(const ToolSet& tools) {
  auto all = co_await tools.registry().list();
  if (!all) co_return mcp::ToolResult::error("List failed: " + all.error().to_string());
  co_return mcp::ToolResult::success(write_pipeline_summaries(*all));
}

}  // namespace brindlex
