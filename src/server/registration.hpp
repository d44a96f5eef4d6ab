#pragma once
// Registration of the MCP service with the AI applications that can use it: finding their
// configuration files, telling whether they hold the "brindlex" entry, writing and removing it.
// Every operation is synchronous file access on the caller's thread; no lock is taken, so a
// second writer of the same file at the same moment may lose its change (last writer wins).
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace brindlex {

// The AI applications, in the fixed order of every list below.
class McpClient {
 public:
  enum Value { ClaudeDesktop, GeminiCli, CodexCli, ClaudeCode, Cursor };

  constexpr McpClient(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor): used like the enum
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const McpClient&) const = default;

  // All of them, in order.
  static constexpr std::array<Value, 5> all() { return {ClaudeDesktop, GeminiCli, CodexCli, ClaudeCode, Cursor}; }

  // "Claude Desktop", "Gemini CLI", "Codex CLI", "Claude Code", "Cursor".
  std::string_view display_name() const;
  // The application's configuration file, computed afresh on each call.
  std::filesystem::path config_path() const;
  // The folder whose presence alone shows the application is there: the configuration file's
  // own folder, but ~/.claude for Claude Code, whose file lies in the home folder itself.
  std::filesystem::path marker_dir() const;
  // True when the configuration file exists or, failing that, the marker folder does
  // (symbolic links followed; any error in looking counts as not found).
  bool is_installed() const;

 private:
  Value value_;
};

// The configuration files. With no home directory known, "." stands for it.
std::filesystem::path claude_desktop_config_path();
std::filesystem::path gemini_cli_config_path();
std::filesystem::path codex_cli_config_path();
// ~/.claude.json, Claude Code's user configuration; ~/.cursor/mcp.json, Cursor's.
std::filesystem::path claude_code_config_path();
std::filesystem::path cursor_config_path();

// The running executable's path as text (invalid UTF-8 replaced by U+FFFD), or "brindlex"
// when the system cannot report it.
std::string brindlex_binary_path();

// The entries written for each application.
nlohmann::json claude_desktop_entry();
nlohmann::json gemini_cli_entry(std::string_view url, std::string_view token);
// Claude Code's stdio entry: "type", "command", "args", "env", in the order Claude Code writes them.
nlohmann::ordered_json claude_code_entry();

// True when the client's file exists, parses, and its servers object/table has "brindlex"
// (whatever its value). Never fails: any fault gives false.
bool is_registered(McpClient client);

// Writes the client's entry. The URL and token are used only for Gemini CLI.
// A file that does not parse as its format, or whose servers member is not an object/table,
// is left untouched and reported as an error naming the file. The files of Claude Code and
// Cursor are edited in place: every byte outside the "brindlex" entry stays as it was.
Result<void> register_mcp_server(McpClient client, std::string_view url, std::string_view token);

// Removes the client's entry; a missing file is success and nothing is written.
Result<void> unregister_mcp_server(McpClient client);

// Sets "mcpServers"."brindlex" to `entry` in the JSON file at `path`, keeping everything else,
// and writes it back atomically (two-space indent, sorted keys, no final line feed).
// An existing file keeps its mode unless `secret` is set, which makes it owner-only (0600).
Result<void> register_json_at(const std::filesystem::path& path, const nlohmann::json& entry, bool secret = false);

template <class T>
using ClientResults = std::vector<std::pair<McpClient, T>>;

// is_registered for each client.
ClientResults<bool> status_all();
// register_mcp_server for each installed client.
ClientResults<Result<void>> register_all(std::string_view url, std::string_view token);
// unregister_mcp_server for each registered client.
ClientResults<Result<void>> unregister_all();
// register_mcp_server for each client that already holds the entry (after a URL or token change).
ClientResults<Result<void>> re_register_existing(std::string_view url, std::string_view token);

}  // namespace brindlex
