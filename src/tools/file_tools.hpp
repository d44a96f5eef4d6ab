#pragma once
// The remote file tools: list_files, write_file and read_file.
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct ListFilesParams {
  std::string path;
  static const mcp::RecordDef<ListFilesParams>& def();
};

struct WriteFileParams {
  std::string path;
  std::string content;
  static const mcp::RecordDef<WriteFileParams>& def();
};

struct ReadFileParams {
  std::string path;
  std::optional<bool> confirm_read;
  static const mcp::RecordDef<ReadFileParams>& def();
};

ToolSet::Outcome list_files(const ToolSet& tools, const ListFilesParams& params);
ToolSet::Outcome write_file(const ToolSet& tools, const WriteFileParams& params);
ToolSet::Outcome read_file(const ToolSet& tools, const ReadFileParams& params);

extern const ToolDef list_files_tool;
extern const ToolDef write_file_tool;
extern const ToolDef read_file_tool;

}  // namespace brindlex
