// The remote file tools: list_files, write_file and read_file.
#include "tools/file_tools.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clean_content.hpp"
#include "core/path_translate.hpp"
#include "core/shell_escape.hpp"
#include "tools/confine.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

constexpr std::size_t kReadLimit = 2 * 1024 * 1024;
constexpr std::size_t kBinaryProbe = 8192;


std::string consent_text(std::string_view path) {
  return fmt::format(
      "NOT READ — consent required. '{}' is in the input directory and may be user-provided data, which can be "
      "sensitive (e.g. patient/PHI data). Do NOT load it into the conversation without the user's permission.\n\n"
      "Ask the user, in their language, whether you may read this input file:\n"
      "- If they agree: call read_file again with confirm_read=true.\n"
      "- If they decline: do NOT read it — instead ask them to tell you the specific information you need (e.g. "
      "column names, group labels, sample IDs) so you can proceed without exposing the data.",
      path);
}

// "/a//b/./c/../d" -> "/a/b/d"; "./x" -> "x". Pure text: no links are followed.
std::string lexically_normal(std::string_view path) {
  std::string normal = std::filesystem::path(path).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool is_within(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

const mcp::RecordDef<ListFilesParams>& ListFilesParams::def() {
  static const auto d = described_record<ListFilesParams>("ListFilesParams", {
      {"path", &ListFilesParams::path}
  });
  return d;
}

constinit const ToolDef list_files_tool = tool<&list_files>("list_files");

ToolSet::Outcome list_files(const ToolSet& tools, const ListFilesParams& params) {
  if (auto refused = control_character_refusal({{"path", params.path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.path);
  const AppConfig settings = co_await load_settings(tools);
  auto result = co_await ssh_run(settings, "ls -la -- " + quote_word(path));
  if (!result) co_return mcp::ToolResult::error(std::move(result.error()));
  if (result->exit_status != 0)
    co_return mcp::ToolResult::error(
        fmt::format("Cannot list '{}': {}", path, trim_unicode_space(result->output)));
  co_return mcp::ToolResult::success(std::move(result->output));
}

const mcp::RecordDef<WriteFileParams>& WriteFileParams::def() {
  static const auto d = described_record<WriteFileParams>("WriteFileParams", {
      {"path", &WriteFileParams::path},
      {"content", &WriteFileParams::content}
  });
  return d;
}

constinit const ToolDef write_file_tool = tool<&write_file>("write_file");

ToolSet::Outcome write_file(const ToolSet& tools, const WriteFileParams& params) {
  if (auto refused = control_character_refusal({{"path", params.path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.path);
  const std::string parent = std::filesystem::path(path).parent_path().generic_string();
  // A directory that cannot be created shows up as a failed write below.
  const AppConfig settings = co_await load_settings(tools);
  if (!parent.empty()) co_await ssh_run(settings, "mkdir -p -- " + quote_word(parent));
  auto written = co_await ssh_write_file(settings, path, params.content);
  if (!written) co_return mcp::ToolResult::error(fmt::format("Cannot write '{}': {}", path, written.error()));
  co_return mcp::ToolResult::success("File written: " + path);
}

const mcp::RecordDef<ReadFileParams>& ReadFileParams::def() {
  static const auto d = described_record<ReadFileParams>("ReadFileParams", {
      {"path", &ReadFileParams::path},
      {"confirm_read", &ReadFileParams::confirm_read, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef read_file_tool = tool<&read_file>("read_file");

ToolSet::Outcome read_file(const ToolSet& tools, const ReadFileParams& params) {
  if (auto refused = control_character_refusal({{"path", params.path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.path);
  const AppConfig settings = co_await load_settings(tools);
  std::string root = AppConfig::resolve_path(settings.repo_path, settings.input_dir);
  while (!root.empty() && root.back() == '/') root.pop_back();

  // Input data is read only with the user's consent. "..", "//", "./" and symbolic links must not
  // lead around the check, so both sides are normalised, then resolved on the host; when that
  // cannot be done the file counts as input data.
  if (!root.empty() && params.confirm_read != true) {
    bool input = is_within(lexically_normal(path), lexically_normal(root));
    if (!input) {
      auto resolved = co_await ssh_run(
          settings, "realpath -m -- " + quote_word(path) + " " + quote_word(root) + " && echo ok");
      if (!resolved) co_return mcp::ToolResult::error(fmt::format("Cannot read '{}': {}", path, resolved.error()));
      std::vector<std::string_view> lines;
      std::string_view rest = resolved->output;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      }
      const bool usable = resolved->exit_status == 0 && lines.size() == 3 && lines[2] == "ok" &&
                          lines[0].starts_with("/") && lines[1].starts_with("/");
      input = !usable || is_within(lines[0], lines[1]) || is_within(lines[0], lexically_normal(root));
    }
    if (input) co_return mcp::ToolResult::success(consent_text(path));
  }

  // Only regular files (or links to one): a fifo or a device would hold the read open forever.
  auto result = co_await ssh_run(
      settings, fmt::format("if test -e {0} && ! test -f {0} && ! test -d {0}; then echo 'not a regular file'; exit 1; fi; "
                         "head -c {1} -- {0}",
                         quote_word(path), kReadLimit + 1));
  if (!result) co_return mcp::ToolResult::error(fmt::format("Cannot read '{}': {}", path, result.error()));
  if (result->exit_status != 0)
    co_return mcp::ToolResult::error(fmt::format("Cannot read '{}': {}", path, trim_unicode_space(result->output)));
  const std::string& text = result->output;
  if (text.size() > kReadLimit)
    co_return mcp::ToolResult::success(fmt::format(
        "NOT READ — '{}' is too large to load into the conversation (> {} MB). Large files are usually raw data; "
        "view it with show_results (in the browser) or save it with download_results instead.",
        path, kReadLimit / (1024 * 1024)));
  if (std::string_view(text).substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
    co_return mcp::ToolResult::success(fmt::format(
        "NOT READ — '{}' looks like a binary file (contains NUL bytes). Use show_results to view it in the browser "
        "instead of read_file.",
        path));
  co_return mcp::ToolResult::success(std::move(result->output));
}

}  // namespace brindlex
