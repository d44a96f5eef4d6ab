/*
 * Declares two tools, each as a parameter record, a function that runs on the filled record, and a
 * ToolDef constant defined elsewhere. A record's def() returns its field table by reference, so
 * the table must outlive the call.
 */
#pragma once
// The clean-up tools: cleanup_failed and delete_pipeline.
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct CleanupFailedParams {
  std::string image_name;
  std::string run_name;
  // Unset and false are different values here, so an omitted argument can be told from an explicit
  // no.
  std::optional<bool> remove_output;
  std::optional<bool> stop_running;
  static const mcp::RecordDef<CleanupFailedParams>& def();
};

struct DeletePipelineParams {
  std::string pipeline_dir;
  std::optional<std::string> image_name;
  static const mcp::RecordDef<DeletePipelineParams>& def();
};

ToolSet::Outcome cleanup_failed(const ToolSet& tools, const CleanupFailedParams& params);
ToolSet::Outcome delete_pipeline(const ToolSet& tools, const DeletePipelineParams& params);

extern const ToolDef cleanup_failed_tool;
extern const ToolDef delete_pipeline_tool;

}  // namespace brindlex
