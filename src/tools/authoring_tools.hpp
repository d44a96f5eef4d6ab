#pragma once
// The authoring tools: templates, the generation guide, validation and review of a pipeline directory.
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

// Shared by validate_pipeline and review_pipeline.
struct PipelineDirParams {
  std::string pipeline_dir;
  static const mcp::RecordDef<PipelineDirParams>& def();
};

ToolSet::Outcome get_templates(const ToolSet& tools);
ToolSet::Outcome get_generation_guide(const ToolSet& tools);
ToolSet::Outcome validate_pipeline(const ToolSet& tools, const PipelineDirParams& params);
ToolSet::Outcome review_pipeline(const ToolSet& tools, const PipelineDirParams& params);

extern const ToolDef get_templates_tool;
extern const ToolDef get_generation_guide_tool;
extern const ToolDef validate_pipeline_tool;
extern const ToolDef review_pipeline_tool;

}  // namespace brindlex
