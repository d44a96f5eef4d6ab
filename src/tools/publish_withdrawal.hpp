#pragma once
// unpublish_pipeline: withdraws a pipeline's versions from the registry.
#include <cstdint>
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct UnpublishParams {
  int64_t pipeline_id = 0;
  std::optional<std::string> scope;
  static const mcp::RecordDef<UnpublishParams>& def();
};

ToolSet::Outcome unpublish_pipeline(const ToolSet& tools, const UnpublishParams& params);

extern const ToolDef unpublish_pipeline_tool;

}  // namespace brindlex
