#pragma once
// publish_pipeline: registers an uploaded pipeline in the registry.
#include <cstdint>
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct PublishPipelineParams {
  std::string github_url;
  std::optional<int32_t> forked_from;
  static const mcp::RecordDef<PublishPipelineParams>& def();
};

ToolSet::Outcome publish_pipeline(const ToolSet& tools, const PublishPipelineParams& params);

extern const ToolDef publish_pipeline_tool;

}  // namespace brindlex
