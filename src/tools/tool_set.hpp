#pragma once
// The tool set of one client and the state its tools share: the registry client (fixed at
// construction) and the settings, read afresh once per tool call and handed down to every remote
// command of that call. It is never changed after construction, so the concurrent requests of a
// client share it without a lock.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/api_client.hpp"
#include "core/config.hpp"
#include "mcp/tool.hpp"
#include "tools/params.hpp"

namespace brindlex {

class ToolSet {
 public:
  // Only `registry_url` of the record is used (for the registry client); every other setting is
  // read per tool call through config().
  explicit ToolSet(AppConfig config);

  const RegistryClient& registry() const { return registry_; }

  // The settings as the tools see them: loaded now, with the SSH target replaced by the cloud
  // machine when connection_type is "cloud" and cloud_provider is "aws". Never fails.
  AppConfig config() const;

  // The output directory of a run on the analysis machine: "{output base}/{run_name}".
  std::string resolve_output_dir(std::string_view run_name) const;

  // The cloud override applied to a loaded record (config() without the file read).
  static AppConfig apply_cloud_override(AppConfig config);
  // resolve_output_dir() against a given record.
  static std::string output_dir_for(const AppConfig& config, std::string_view run_name);

  using Outcome = boost::asio::awaitable<mcp::ToolOutcome>;

  // The tools, one member per tool name.
  Outcome get_workspace_info() const;
  Outcome search_pipelines(const SearchParams& params) const;
  Outcome list_pipelines() const;
  Outcome download_pipeline(const DownloadParams& params) const;
  Outcome upload_pipeline(const UploadPipelineParams& params) const;
  Outcome publish_pipeline(const PublishPipelineParams& params) const;
  Outcome unpublish_pipeline(const UnpublishParams& params) const;
  Outcome validate_pipeline(const PipelineDirParams& params) const;
  Outcome review_pipeline(const PipelineDirParams& params) const;
  Outcome build_image(const BuildParams& params) const;
  Outcome check_build_status(const CheckBuildParams& params) const;
  Outcome dry_run(const DryRunParams& params) const;
  Outcome mount_s3_bucket(const MountS3Params& params) const;
  Outcome configure_input(const ConfigureInputParams& params) const;
  Outcome execute_pipeline(const ExecuteParams& params) const;
  Outcome list_running_pipelines() const;
  Outcome check_status(const StatusParams& params) const;
  Outcome cleanup_failed(const CleanupFailedParams& params) const;
  Outcome delete_pipeline(const DeletePipelineParams& params) const;
  Outcome create_symlink(const CreateSymlinkParams& params) const;
  Outcome remove_symlink(const RemoveSymlinkParams& params) const;
  Outcome list_files(const ListFilesParams& params) const;
  Outcome read_file(const ReadFileParams& params) const;
  Outcome download_results(const DownloadResultsParams& params) const;
  Outcome write_file(const WriteFileParams& params) const;
  Outcome prepare_input(const PrepareInputParams& params) const;
  Outcome check_download_status(const CheckDownloadParams& params) const;
  Outcome remove_input(const RemoveInputParams& params) const;
  Outcome show_results(const ShowResultsParams& params) const;
  Outcome get_templates() const;
  Outcome get_generation_guide() const;
  Outcome list_installed_plugins() const;
  Outcome open_plugin_dir() const;

 private:
  RegistryClient registry_;
};

}  // namespace brindlex
