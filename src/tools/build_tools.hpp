/*
 * Declares two tools meant to be called in turn: build_image starts a build and returns, then
 * check_build_status is asked repeatedly. The image name is what links the calls, so both need the
 * same one.
 */
#pragma once
// The image build tools: build_image and check_build_status.
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct BuildParams {
  std::string pipeline_dir;
  std::string image_name;
  static const mcp::RecordDef<BuildParams>& def();
};

struct CheckBuildParams {
  std::string image_name;
  static const mcp::RecordDef<CheckBuildParams>& def();
};

ToolSet::Outcome build_image(const ToolSet& tools, const BuildParams& params);
ToolSet::Outcome check_build_status(const ToolSet& tools, const CheckBuildParams& params);

extern const ToolDef build_image_tool;
extern const ToolDef check_build_status_tool;

}  // namespace brindlex
