#pragma once
// upload_pipeline: a pipeline directory pushed to GitHub as one commit.
#include <optional>
#include <string>
#include <vector>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct UploadPipelineParams {
  std::string pipeline_dir;
  std::vector<std::string> files;
  std::optional<std::string> commit_message;
  std::optional<std::string> repo_name;
  std::optional<bool> confirm_overwrite;
  static const mcp::RecordDef<UploadPipelineParams>& def();
};

ToolSet::Outcome upload_pipeline(const ToolSet& tools, const UploadPipelineParams& params);

extern const ToolDef upload_pipeline_tool;

}  // namespace brindlex
