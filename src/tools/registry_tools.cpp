#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/api_client.hpp"
#include "core/blocking.hpp"
#include "core/models.hpp"
#include "tools/brindlex_server.hpp"

namespace brindlex {
namespace {

using Summaries = ApiResult<std::vector<PipelineSummary>>;

// The request runs on the blocking pool through a plain coroutine function taking its client by
// value: g++ 12 frees the captures of a lambda coroutine spawned inside a co_await twice, so
// neither a capturing lambda coroutine nor a lambda temporary is used here. The client copy shares
// the connection pool and keeps the work valid even if the caller stops waiting.
boost::asio::awaitable<Summaries> list_on_pool(RegistryClient client) { co_return client.list_blocking(); }
boost::asio::awaitable<Summaries> search_on_pool(RegistryClient client, std::string query) {
  co_return client.search_blocking(query);
}

boost::asio::awaitable<Summaries> offload(boost::asio::awaitable<Summaries> work) {
  auto op = boost::asio::co_spawn(blocking_pool(), std::move(work), boost::asio::use_awaitable);
  auto result = co_await std::move(op);
  co_return result;
}

}  // namespace

BrindlexServer::Outcome BrindlexServer::search_pipelines(const SearchParams& params) const {
  // The keyword goes out exactly as given: an empty text is an empty search.
  auto found = co_await offload(search_on_pool(registry_, params.query));
  if (!found) co_return mcp::ToolResult::error("Search failed: " + found.error().to_string());
  co_return mcp::ToolResult::success(write_pipeline_summaries(*found));
}

BrindlexServer::Outcome BrindlexServer::list_pipelines() const {
  auto all = co_await offload(list_on_pool(registry_));
  if (!all) co_return mcp::ToolResult::error("List failed: " + all.error().to_string());
  co_return mcp::ToolResult::success(write_pipeline_summaries(*all));
}

}  // namespace brindlex
