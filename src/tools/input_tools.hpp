/*
 * Each tool has a parameter struct whose def() returns its record definition, a function taking
 * the ToolSet and a filled struct and returning a ToolSet::Outcome, and an extern ToolDef.
 */
#pragma once
// The input tools: prepare_input, check_download_status, remove_input, create_symlink and
// remove_symlink.
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct PrepareInputParams {
  std::string source;
  // An omitted value stays distinct from an empty string, for filename as well.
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

struct CreateSymlinkParams {
  std::string source;
  std::string target;
  static const mcp::RecordDef<CreateSymlinkParams>& def();
};

struct RemoveSymlinkParams {
  std::string symlink_path;
  static const mcp::RecordDef<RemoveSymlinkParams>& def();
};

ToolSet::Outcome prepare_input(const ToolSet& tools, const PrepareInputParams& params);
ToolSet::Outcome check_download_status(const ToolSet& tools, const CheckDownloadParams& params);
ToolSet::Outcome remove_input(const ToolSet& tools, const RemoveInputParams& params);
ToolSet::Outcome create_symlink(const ToolSet& tools, const CreateSymlinkParams& params);
ToolSet::Outcome remove_symlink(const ToolSet& tools, const RemoveSymlinkParams& params);

// Without extern, a const at namespace scope would have internal linkage, so the source defining
// these must see this declaration or repeat extern for other sources to link to them.
extern const ToolDef prepare_input_tool;
extern const ToolDef check_download_status_tool;
extern const ToolDef remove_input_tool;
extern const ToolDef create_symlink_tool;
extern const ToolDef remove_symlink_tool;

}  // namespace brindlex
