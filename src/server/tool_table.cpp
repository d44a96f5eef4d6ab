/*
 * Turns the tool definitions listed below into lookups by name and answers a session's tool
 * requests from them. Construction fills a hash map of routes and, beside it, a vector of names,
 * since the map alone would lose the order; the listing text is then made from both. Nothing
 * changes a table after its constructor, so lookups take no lock. A call resolves its name to a
 * route, has that route's handler make the call on the ToolSet, and awaits it through
 * guarded_tool_call.
 */
#include "server/tool_table.hpp"

#include "server/server_info.hpp"
#include "tools/authoring_tools.hpp"
#include "tools/build_tools.hpp"
#include "tools/cleanup_tools.hpp"
#include "tools/descriptions.hpp"
#include "tools/download_pipeline.hpp"
#include "tools/download_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/input_tools.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/publish_pipeline.hpp"
#include "tools/publish_withdrawal.hpp"
#include "tools/registry_tools.hpp"
#include "tools/result_tools.hpp"
#include "tools/run_tools.hpp"
#include "tools/s3_tools.hpp"
#include "tools/status_tools.hpp"
#include "tools/tool_guard.hpp"
#include "tools/upload_pipeline.hpp"
#include "tools/workspace_tools.hpp"

namespace brindlex {
namespace {

// Every tool, each defined beside its body; records() keeps this order.
const ToolDef* const kTools[] = {
    &get_workspace_info_tool,    &search_pipelines_tool,      &list_pipelines_tool,
    &download_pipeline_tool,     &upload_pipeline_tool,       &publish_pipeline_tool,
    &unpublish_pipeline_tool,    &validate_pipeline_tool,     &review_pipeline_tool,
    &build_image_tool,           &check_build_status_tool,    &dry_run_tool,
    &mount_s3_bucket_tool,       &configure_input_tool,       &execute_pipeline_tool,
    &list_running_pipelines_tool, &check_status_tool,         &cleanup_failed_tool,
    &delete_pipeline_tool,       &create_symlink_tool,        &remove_symlink_tool,
    &list_files_tool,            &read_file_tool,             &download_results_tool,
    &write_file_tool,            &prepare_input_tool,         &check_download_status_tool,
    &remove_input_tool,          &show_results_tool,          &get_templates_tool,
    &get_generation_guide_tool,  &list_installed_plugins_tool, &open_plugin_dir_tool,
};

}  // namespace

ToolTable::ToolTable() {
  for (const ToolDef* tool : kTools) add(*tool);
  // Must come after the loop: records() reads what add() has stored, so made earlier the text
  // would list no tools.
  list_text_ = std::make_shared<const std::string>(mcp::tools_list_text(records()));
}

const ToolTable& ToolTable::shared() {
  static const ToolTable table;
  return table;
}

// Names must be unique: a second definition with the same name would replace the first one's route
// but still add to order_, so records() would list the later tool twice.
void ToolTable::add(const ToolDef& tool) {
  std::string name(tool.name);
  mcp::ToolRecord record{name, std::string(tool_description(name)), tool.schema(), std::nullopt};
  order_.push_back(name);
  routes_.insert_or_assign(std::move(name), Route{std::move(record), tool.handler});
}

// Null for an unknown name. The pointer stays good as long as the table does, as no route is added
// or removed after construction.
const ToolTable::Route* ToolTable::find(std::string_view name) const {
  auto it = routes_.find(std::string(name));
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<mcp::ToolRecord> ToolTable::records() const {
  std::vector<mcp::ToolRecord> out;
  out.reserve(order_.size());
  for (const auto& name : order_) out.push_back(routes_.at(name).record);
  return out;
}

// The table is held by reference and must outlive the handler; the shared one, being static, does.
BrindlexHandler::BrindlexHandler(std::shared_ptr<const ToolSet> server, const ToolTable& table)
    : server_(std::move(server)), table_(table) {}

mcp::ServerInfo BrindlexHandler::get_info() const { return server_info(); }

std::vector<mcp::ToolRecord> BrindlexHandler::list_tools() const { return table_.records(); }

std::shared_ptr<const std::string> BrindlexHandler::tools_list_result() const { return table_.list_text(); }

std::optional<mcp::ToolRecord> BrindlexHandler::get_tool(std::string_view name) const {
  if (const auto* route = table_.find(name)) return route->record;
  return std::nullopt;
}

boost::asio::awaitable<mcp::ToolOutcome> BrindlexHandler::call_tool(std::string name, nlohmann::json arguments) const {
  return call_tool_reporting(std::move(name), std::move(arguments), {});
}

boost::asio::awaitable<mcp::ToolOutcome> BrindlexHandler::call_tool_reporting(std::string name,
                                                                              nlohmann::json arguments,
                                                                              mcp::Progress progress) const {
  // The name is looked up first, so an unknown one is answered without reaching a handler.
  const auto* route = table_.find(name);
  if (!route) co_return mcp::tool_not_found();
  // Keep the server alive for the whole call, whatever happens to the session meanwhile.
  auto server = server_;
  // A statement of its own, ahead of the moves below: within one argument list the arguments could
  // be moved away before the handler was given them.
  auto call = route->handler(*server, arguments, std::move(progress));
  co_return co_await guarded_tool_call(std::move(name), std::move(arguments), std::move(call));
}

}  // namespace brindlex
