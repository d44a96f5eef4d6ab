#include "server/tool_table.hpp"

#include "server/server_info.hpp"
#include "server/tool_descriptions.hpp"
#include "tools/tool_guard.hpp"

namespace brindlex {
namespace {

template <class R, ToolSet::Outcome (ToolSet::*Member)(const R&) const>
boost::asio::awaitable<mcp::ToolOutcome> with_record(const ToolSet& server, nlohmann::json arguments) {
  auto record = mcp::read_params<R>(arguments);
  if (!record) co_return mcp::deserialize_error(record.error());
  co_return co_await (server.*Member)(*record);
}

// Parameterless tools ignore whatever arguments came.
template <ToolSet::Outcome (ToolSet::*Member)() const>
boost::asio::awaitable<mcp::ToolOutcome> without_record(const ToolSet& server, nlohmann::json) {
  co_return co_await (server.*Member)();
}

}  // namespace

std::shared_ptr<const nlohmann::json> empty_input_schema() {
  static const auto schema =
      std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}});
  return schema;
}

ToolTable::ToolTable() {
  add("get_workspace_info", empty_input_schema(), without_record<&ToolSet::get_workspace_info>);
  add("search_pipelines", mcp::input_schema<SearchParams>(), with_record<SearchParams, &ToolSet::search_pipelines>);
  add("list_pipelines", empty_input_schema(), without_record<&ToolSet::list_pipelines>);
  add("download_pipeline", mcp::input_schema<DownloadParams>(), with_record<DownloadParams, &ToolSet::download_pipeline>);
  add("upload_pipeline", mcp::input_schema<UploadPipelineParams>(), with_record<UploadPipelineParams, &ToolSet::upload_pipeline>);
  add("publish_pipeline", mcp::input_schema<PublishPipelineParams>(), with_record<PublishPipelineParams, &ToolSet::publish_pipeline>);
  add("unpublish_pipeline", mcp::input_schema<UnpublishParams>(), with_record<UnpublishParams, &ToolSet::unpublish_pipeline>);
  add("validate_pipeline", mcp::input_schema<PipelineDirParams>(), with_record<PipelineDirParams, &ToolSet::validate_pipeline>);
  add("review_pipeline", mcp::input_schema<PipelineDirParams>(), with_record<PipelineDirParams, &ToolSet::review_pipeline>);
  add("build_image", mcp::input_schema<BuildParams>(), with_record<BuildParams, &ToolSet::build_image>);
  add("check_build_status", mcp::input_schema<CheckBuildParams>(), with_record<CheckBuildParams, &ToolSet::check_build_status>);
  add("dry_run", mcp::input_schema<DryRunParams>(), with_record<DryRunParams, &ToolSet::dry_run>);
  add("mount_s3_bucket", mcp::input_schema<MountS3Params>(), with_record<MountS3Params, &ToolSet::mount_s3_bucket>);
  add("configure_input", mcp::input_schema<ConfigureInputParams>(), with_record<ConfigureInputParams, &ToolSet::configure_input>);
  add("execute_pipeline", mcp::input_schema<ExecuteParams>(), with_record<ExecuteParams, &ToolSet::execute_pipeline>);
  add("list_running_pipelines", empty_input_schema(), without_record<&ToolSet::list_running_pipelines>);
  add("check_status", mcp::input_schema<StatusParams>(), with_record<StatusParams, &ToolSet::check_status>);
  add("cleanup_failed", mcp::input_schema<CleanupFailedParams>(), with_record<CleanupFailedParams, &ToolSet::cleanup_failed>);
  add("delete_pipeline", mcp::input_schema<DeletePipelineParams>(), with_record<DeletePipelineParams, &ToolSet::delete_pipeline>);
  add("create_symlink", mcp::input_schema<CreateSymlinkParams>(), with_record<CreateSymlinkParams, &ToolSet::create_symlink>);
  add("remove_symlink", mcp::input_schema<RemoveSymlinkParams>(), with_record<RemoveSymlinkParams, &ToolSet::remove_symlink>);
  add("list_files", mcp::input_schema<ListFilesParams>(), with_record<ListFilesParams, &ToolSet::list_files>);
  add("read_file", mcp::input_schema<ReadFileParams>(), with_record<ReadFileParams, &ToolSet::read_file>);
  add("download_results", mcp::input_schema<DownloadResultsParams>(), with_record<DownloadResultsParams, &ToolSet::download_results>);
  add("write_file", mcp::input_schema<WriteFileParams>(), with_record<WriteFileParams, &ToolSet::write_file>);
  add("prepare_input", mcp::input_schema<PrepareInputParams>(), with_record<PrepareInputParams, &ToolSet::prepare_input>);
  add("check_download_status", mcp::input_schema<CheckDownloadParams>(), with_record<CheckDownloadParams, &ToolSet::check_download_status>);
  add("remove_input", mcp::input_schema<RemoveInputParams>(), with_record<RemoveInputParams, &ToolSet::remove_input>);
  add("show_results", mcp::input_schema<ShowResultsParams>(), with_record<ShowResultsParams, &ToolSet::show_results>);
  add("get_templates", empty_input_schema(), without_record<&ToolSet::get_templates>);
  add("get_generation_guide", empty_input_schema(), without_record<&ToolSet::get_generation_guide>);
  add("list_installed_plugins", empty_input_schema(), without_record<&ToolSet::list_installed_plugins>);
  add("open_plugin_dir", empty_input_schema(), without_record<&ToolSet::open_plugin_dir>);
  list_text_ = std::make_shared<const std::string>(mcp::tools_list_text(records()));
}

const ToolTable& ToolTable::shared() {
  static const ToolTable table;
  return table;
}

void ToolTable::add(std::string name, std::shared_ptr<const nlohmann::json> schema, Handler handler) {
  mcp::ToolRecord record{name, std::string(tool_description(name)), std::move(schema), std::nullopt};
  order_.push_back(name);
  routes_.insert_or_assign(std::move(name), Route{std::move(record), std::move(handler)});
}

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
  const auto* route = table_.find(name);
  if (!route) co_return mcp::tool_not_found();
  // Keep the server alive for the whole call, whatever happens to the session meanwhile.
  auto server = server_;
  auto call = route->handler(*server, arguments);
  co_return co_await guarded_tool_call(std::move(name), std::move(arguments), std::move(call));
}

}  // namespace brindlex
