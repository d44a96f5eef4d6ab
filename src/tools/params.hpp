/*
 * Carries the arguments of one tool call as plain data, while a static def() on each struct
 * supplies the table that ties its members to published names. An optional member keeps "left out"
 * apart from a given false, zero or empty text, which a plain member cannot do. The structs store
 * no fallback values, so code that finds an optional empty has to choose the default promised in
 * the description. A new member needs a row in def() before it is part of the table.
 */
#pragma once
// Parameter records of the tools: one struct per tool with parameters, its field table in params.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/params.hpp"

namespace brindlex {

struct DownloadParams {
  // The initialiser matters because an int32_t in a default-made record would otherwise hold an
  // indeterminate value; strings and optionals start empty on their own.
  int32_t pipeline_id = 0;
  std::optional<std::string> output_dir;
  std::optional<bool> user_reviewed_warnings;
  static const mcp::RecordDef<DownloadParams>& def();
};

// Shared by validate_pipeline and review_pipeline.
struct PipelineDirParams {
  std::string pipeline_dir;
  static const mcp::RecordDef<PipelineDirParams>& def();
};

struct BuildParams {
  std::string pipeline_dir;
  std::string image_name;
  static const mcp::RecordDef<BuildParams>& def();
};

struct CheckBuildParams {
  std::string image_name;
  static const mcp::RecordDef<CheckBuildParams>& def();
};

struct DryRunParams {
  std::string image_name;
  std::string input_dir;
  std::optional<std::string> output_dir;
  // Unsigned, so a negative count cannot be represented, but zero can and is distinct from empty.
  std::optional<uint32_t> cores;
  std::optional<bool> needs_docker_socket;
  static const mcp::RecordDef<DryRunParams>& def();
};

struct WriteFileParams {
  std::string path;
  std::string content;
  static const mcp::RecordDef<WriteFileParams>& def();
};

struct ShowResultsParams {
  std::string path;
  std::optional<std::string> filter;
  std::optional<std::string> reference;
  std::optional<std::string> pipeline_viewer;
  static const mcp::RecordDef<ShowResultsParams>& def();
};

struct DownloadResultsParams {
  std::string remote_path;
  std::optional<std::string> local_dir;
  static const mcp::RecordDef<DownloadResultsParams>& def();
};

struct UploadPipelineParams {
  std::string pipeline_dir;
  // Paths relative to pipeline_dir, not absolute ones.
  std::vector<std::string> files;
  std::optional<std::string> commit_message;
  std::optional<std::string> repo_name;
  std::optional<bool> confirm_overwrite;
  static const mcp::RecordDef<UploadPipelineParams>& def();
};

struct PublishPipelineParams {
  std::string github_url;
  std::optional<int32_t> forked_from;
  static const mcp::RecordDef<PublishPipelineParams>& def();
};

struct UnpublishParams {
  // Wider than the 32-bit id in DownloadParams and the 32-bit forked_from, so passing this value
  // on to either would narrow it.
  int64_t pipeline_id = 0;
  std::optional<std::string> scope;
  static const mcp::RecordDef<UnpublishParams>& def();
};

struct SearchParams {
  std::string query;
  static const mcp::RecordDef<SearchParams>& def();
};

struct ExecuteParams {
  std::string image_name;
  std::string run_name;
  std::string input_dir;
  std::optional<uint32_t> cores;
  std::optional<bool> needs_docker_socket;
  static const mcp::RecordDef<ExecuteParams>& def();
};

struct MountS3Params {
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  static const mcp::RecordDef<MountS3Params>& def();
};

struct ConfigureInputParams {
  std::string image_name;
  // Maps a config variable's name to its one-line description; empty when there is nothing to add.
  mcp::TextMap descriptions;
  static const mcp::RecordDef<ConfigureInputParams>& def();
};

struct StatusParams {
  std::string run_name;
  static const mcp::RecordDef<StatusParams>& def();
};

struct DeletePipelineParams {
  std::string pipeline_dir;
  std::optional<std::string> image_name;
  static const mcp::RecordDef<DeletePipelineParams>& def();
};

struct CleanupFailedParams {
  std::string image_name;
  std::string run_name;
  // Three states: empty, false and true. Test the value and not just its presence, since an
  // optional holding false still converts to true in a condition.
  std::optional<bool> remove_output;
  std::optional<bool> stop_running;
  static const mcp::RecordDef<CleanupFailedParams>& def();
};

struct CreateSymlinkParams {
  std::string source;
  // The link to be created, not the file it leads to.
  std::string target;
  static const mcp::RecordDef<CreateSymlinkParams>& def();
};

struct RemoveSymlinkParams {
  std::string symlink_path;
  static const mcp::RecordDef<RemoveSymlinkParams>& def();
};

struct PrepareInputParams {
  std::string source;
  std::optional<std::string> subdir;
  std::optional<std::string> filename;
  static const mcp::RecordDef<PrepareInputParams>& def();
};

struct CheckDownloadParams {
  std::string filename;
  static const mcp::RecordDef<CheckDownloadParams>& def();
};

struct RemoveInputParams {
  std::string relative_path;
  static const mcp::RecordDef<RemoveInputParams>& def();
};

struct ListFilesParams {
  std::string path;
  static const mcp::RecordDef<ListFilesParams>& def();
};

struct ReadFileParams {
  std::string path;
  // Empty means the user has not been asked yet or has not agreed.
  std::optional<bool> confirm_read;
  static const mcp::RecordDef<ReadFileParams>& def();
};

}  // namespace brindlex
