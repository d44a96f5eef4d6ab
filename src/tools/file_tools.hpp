#pragma once
// The remote file tools: list_files, write_file and read_file.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "ssh/output.hpp"  // RemoteOutput
#include "ssh/remote.hpp"  // remote::StreamEnd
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
ToolSet::Outcome read_file(const ToolSet& tools, const ReadFileParams& params, const mcp::Progress& progress = {});

extern const ToolDef list_files_tool;
extern const ToolDef write_file_tool;
extern const ToolDef read_file_tool;

// ---- list_files' command and its reader, exposed for tests ----

// The command that lists `path` in one pass; `tag` marks its count line.
std::string list_command(std::string_view path, std::string_view tag);
// list_files' answer from what that command gave.
mcp::ToolResult list_answer(std::string_view path, RemoteOutput out, std::string_view tag);

// ---- read_file's consent gate and reader, exposed for tests ----

// The exit status by which the host says that a path is input data.
inline constexpr int kNeedsConsent = 86;

// The shell text that ends its command with kNeedsConsent when `path`, as the host opens it,
// lies in the input root `root` (or cannot be resolved); read_file runs its read after it.
std::string consent_gate(std::string_view path, std::string_view root);

// read_file's answer for `path` from the file's bytes as they came in `pieces` (after the size
// line its command prints first) and how the read ended, as the tool gives it (a text escaped as
// it came has text_is_json set; one written to `out` as it came has `sent`).
mcp::ToolResult read_answer_of_pieces(std::string_view path, const std::vector<std::string>& pieces,
                                      remote::StreamEnd end, std::shared_ptr<mcp::AnswerStream> out = nullptr);

}  // namespace brindlex
