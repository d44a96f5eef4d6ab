#include "tools/brindlex_server.hpp"

// Tools whose families have not moved in yet answer with an error result.
namespace brindlex {
namespace {

mcp::ToolOutcome not_available(const char* tool) {
  return mcp::ToolResult::error(std::string(tool) + " is not available yet");
}

}  // namespace

BrindlexServer::Outcome BrindlexServer::download_pipeline(const DownloadParams&) const { co_return not_available("download_pipeline"); }
BrindlexServer::Outcome BrindlexServer::upload_pipeline(const UploadPipelineParams&) const { co_return not_available("upload_pipeline"); }
BrindlexServer::Outcome BrindlexServer::publish_pipeline(const PublishPipelineParams&) const { co_return not_available("publish_pipeline"); }
BrindlexServer::Outcome BrindlexServer::unpublish_pipeline(const UnpublishParams&) const { co_return not_available("unpublish_pipeline"); }
BrindlexServer::Outcome BrindlexServer::validate_pipeline(const PipelineDirParams&) const { co_return not_available("validate_pipeline"); }
BrindlexServer::Outcome BrindlexServer::review_pipeline(const PipelineDirParams&) const { co_return not_available("review_pipeline"); }
BrindlexServer::Outcome BrindlexServer::build_image(const BuildParams&) const { co_return not_available("build_image"); }
BrindlexServer::Outcome BrindlexServer::check_build_status(const CheckBuildParams&) const { co_return not_available("check_build_status"); }
BrindlexServer::Outcome BrindlexServer::dry_run(const DryRunParams&) const { co_return not_available("dry_run"); }
BrindlexServer::Outcome BrindlexServer::mount_s3_bucket(const MountS3Params&) const { co_return not_available("mount_s3_bucket"); }
BrindlexServer::Outcome BrindlexServer::configure_input(const ConfigureInputParams&) const { co_return not_available("configure_input"); }
BrindlexServer::Outcome BrindlexServer::execute_pipeline(const ExecuteParams&) const { co_return not_available("execute_pipeline"); }
BrindlexServer::Outcome BrindlexServer::list_running_pipelines() const { co_return not_available("list_running_pipelines"); }
BrindlexServer::Outcome BrindlexServer::check_status(const StatusParams&) const { co_return not_available("check_status"); }
BrindlexServer::Outcome BrindlexServer::cleanup_failed(const CleanupFailedParams&) const { co_return not_available("cleanup_failed"); }
BrindlexServer::Outcome BrindlexServer::delete_pipeline(const DeletePipelineParams&) const { co_return not_available("delete_pipeline"); }
BrindlexServer::Outcome BrindlexServer::create_symlink(const CreateSymlinkParams&) const { co_return not_available("create_symlink"); }
BrindlexServer::Outcome BrindlexServer::remove_symlink(const RemoveSymlinkParams&) const { co_return not_available("remove_symlink"); }
BrindlexServer::Outcome BrindlexServer::download_results(const DownloadResultsParams&) const { co_return not_available("download_results"); }
BrindlexServer::Outcome BrindlexServer::prepare_input(const PrepareInputParams&) const { co_return not_available("prepare_input"); }
BrindlexServer::Outcome BrindlexServer::check_download_status(const CheckDownloadParams&) const { co_return not_available("check_download_status"); }
BrindlexServer::Outcome BrindlexServer::remove_input(const RemoveInputParams&) const { co_return not_available("remove_input"); }
BrindlexServer::Outcome BrindlexServer::show_results(const ShowResultsParams&) const { co_return not_available("show_results"); }
BrindlexServer::Outcome BrindlexServer::get_templates() const { co_return not_available("get_templates"); }
BrindlexServer::Outcome BrindlexServer::get_generation_guide() const { co_return not_available("get_generation_guide"); }
BrindlexServer::Outcome BrindlexServer::list_installed_plugins() const { co_return not_available("list_installed_plugins"); }
BrindlexServer::Outcome BrindlexServer::open_plugin_dir() const { co_return not_available("open_plugin_dir"); }

}  // namespace brindlex
