#pragma once
// download_results: remote results copied to a local folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct DownloadResultsParams {
  std::string remote_path;
  std::optional<std::string> local_dir;
  static const mcp::RecordDef<DownloadResultsParams>& def();
};

ToolSet::Outcome download_results(const ToolSet& tools, const DownloadResultsParams& params);

// The regular files directly inside a remote folder (links not followed): the listing command,
// and the names in its output, in its order.
std::string folder_files_command(std::string_view remote);
std::vector<std::string> folder_file_names(std::string_view output);

extern const ToolDef download_results_tool;

}  // namespace brindlex
