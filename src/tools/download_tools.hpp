#pragma once
// download_results: remote results copied to a local folder.
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct DownloadResultsParams {
  std::string remote_path;
  std::optional<std::string> local_dir;
  static const mcp::RecordDef<DownloadResultsParams>& def();
};

ToolSet::Outcome download_results(const ToolSet& tools, const DownloadResultsParams& params);

extern const ToolDef download_results_tool;

}  // namespace brindlex
