#include "core/api_client.hpp"
#include "core/models.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {

ToolSet::Outcome ToolSet::search_pipelines(const SearchParams& params) const {
  // The keyword goes out exactly as given: an empty text is an empty search.
  auto found = co_await registry_.search(params.query);
  if (!found) co_return mcp::ToolResult::error("Search failed: " + found.error().to_string());
  co_return mcp::ToolResult::success(write_pipeline_summaries(*found));
}

ToolSet::Outcome ToolSet::list_pipelines() const {
  auto all = co_await registry_.list();
  if (!all) co_return mcp::ToolResult::error("List failed: " + all.error().to_string());
  co_return mcp::ToolResult::success(write_pipeline_summaries(*all));
}

}  // namespace brindlex
