#pragma once
// download_pipeline, and the pieces of the registry download that tests look at directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct DownloadParams {
  int32_t pipeline_id = 0;
  std::optional<std::string> output_dir;
  std::optional<bool> user_reviewed_warnings;
  static const mcp::RecordDef<DownloadParams>& def();
};

ToolSet::Outcome download_pipeline(const ToolSet& tools, const DownloadParams& params);

extern const ToolDef download_pipeline_tool;

// The files of the tree at `dir` (.git folders left out): the listing command, and the paths in
// its output made relative to `dir`, one a line.
std::string tree_files_command(std::string_view dir);
std::string tree_file_list(std::string_view output, std::string_view dir);

// The command that moves every entry of `from` into `into` without following a link: folders
// merge into real folders of `into`, anything else replaces what stands at its name. Exits 3,
// moving nothing, when a folder of `into` stands where `from` has a file or link (each printed
// after "bx-conflict "), 4 when a move failed.
std::string merge_command(std::string_view from, std::string_view into);

// What a failed clone's output tells the user: a private repository, a host without git, a
// repository that does not exist, no network; else the output itself.
std::string clone_failure_text(std::string_view output);

}  // namespace brindlex
