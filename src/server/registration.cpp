/*
 * Adds, finds and removes the "brindlex" entry in the configuration files of five AI applications.
 * The data takes one of three routes: two JSON files are parsed and printed anew, the TOML file
 * likewise through toml++, and two more JSON files are edited as text by json_edit. On each route
 * an existing file is read and checked before write_file_atomic runs, so a fault found in it
 * returns early. Nothing is kept in memory between calls: register_all, unregister_all and
 * re_register_existing pick their clients by looking at the disk.
 */
#include "server/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/atomic_file.hpp"
#include "http/client.hpp"
#include "base/platform.hpp"
#include "server/json_edit.hpp"

namespace brindlex {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kEntryName = "brindlex";
constexpr mode_t kSecretMode = 0600;

// Without a home directory the paths become relative to the working directory, as in
// "./.codex/config.toml".
fs::path home_or_dot() { return platform::home_dir().value_or(fs::path(".")); }

// The file we really write: a symbolic link (as dotfile managers make) is followed, so the
// rename replaces the target rather than the link.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto real = fs::canonical(path, ec);
    // canonical() resolves a whole chain of links but fails on a dangling one; the link's own path
    // is then the one written.
    if (!ec) return real;
  }
  return path;
}

// 0666 narrowed by the process umask, read without changing it (other threads may create files).
mode_t default_new_file_mode() {
  // Stands when the status file or its Umask line is missing or unreadable: 0666 & ~022 gives
  // 0644.
  mode_t mask = 022;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The six characters of "Umask:" are skipped, stoul passes over the blank after them, and
        // base 8 matches how the kernel prints the value: "Umask:\t0077" gives 077, so new files
        // get 0600. Text that is no number throws and leaves the 022 above.
        mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
      }
      break;
    }
  }
  return 0666 & ~mask;
}

// The mode to write with: an existing file keeps its own, a secret file is always owner-only.
mode_t mode_for(const fs::path& target, bool secret) {
  if (secret) return kSecretMode;
  struct stat st {};
  // The mask drops the file type bits that st_mode also holds and keeps the permission, set-id and
  // sticky bits.
  if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  return default_new_file_mode();
}

// Whether the file exists; an error in looking (other than absence) is returned as such.
Result<bool> file_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. A folder that may not be searched, for instance, must come back as
  // an error, or the callers would take the file for a new one and start from an empty document.
  // stat() follows links, so a dangling link counts as absent too.
  if (errno == ENOENT) return false;
  return fail(std::strerror(errno));
}

Result<void> make_parent_dirs(const fs::path& path) {
  // A bare file name has no folder to make. Folders that already exist are no error below.
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  return {};
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is what matters.
std::string short_json_error(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Reads an existing JSON configuration file. Anything but a JSON object is an error, so the
// caller never overwrites a file it could not understand.
Result<json> read_json_object(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  json doc;
  try {
    doc = json::parse(*text);
  } catch (const std::exception& e) {
    return fail(fmt::format("{} is not valid JSON, left unchanged: {}", path.string(), short_json_error(e)));
  }
  if (!doc.is_object())
    return fail(fmt::format("{} does not hold a JSON object, left unchanged", path.string()));
  return doc;
}

Result<void> write_json(const fs::path& path, const json& doc, bool secret) {
  const fs::path target = write_target(path);
  std::string text;
  try {
    // With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default
    // handler would throw.
    text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(short_json_error(e));
  }
  return write_file_atomic(target, text, mode_for(target, secret));
}

Result<toml::table> read_toml(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  try {
    return toml::parse(*text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("{} is not valid TOML, left unchanged: {} (line {}, column {})", path.string(),
                            e.description(), where.line, where.column));
  }
}

Result<void> write_toml(const fs::path& path, const toml::table& doc) {
  const fs::path target = write_target(path);
  std::ostringstream out;
  // A toml::table holds values, not comments or spacing, so the file comes out in toml++'s own
  // formatting.
  out << doc;
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return write_file_atomic(target, text, mode_for(target, false));
}

Result<void> register_codex(const fs::path& path) {
  if (auto r = make_parent_dirs(path); !r) return r;
  auto exists = file_exists(path);
  if (!exists) return fail(exists.error());
  toml::table doc;
  if (*exists) {
    auto parsed = read_toml(path);
    if (!parsed) return fail(parsed.error());
    doc = std::move(*parsed);
  }
  // The table is added only when absent, so servers already listed stay. This also means get()
  // below finds a node, and a null from as_table() can only mean a value of another type.
  if (!doc.contains("mcp_servers")) doc.insert("mcp_servers", toml::table{});
  toml::table* servers = doc.get("mcp_servers")->as_table();
  if (servers == nullptr) return fail("mcp_servers is not a TOML table");
  toml::table entry;
  entry.insert("command", brindlex_binary_path());
  entry.insert("args", toml::array{"--mcp-server"});
  // An older entry is replaced whole; keys added to it by hand do not survive.
  servers->insert_or_assign(kEntryName, std::move(entry));
  return write_toml(path, doc);
}

// The text of an existing JSON object file, or nothing when there is no file.
Result<std::optional<std::string>> read_json_text(const fs::path& path) {
  auto exists = file_exists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) return std::optional<std::string>();
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  // Parsed only as a check, for an error that names the file; the document is dropped because the
  // edit needs the text. An existing but empty file fails here, so empty text never comes back for
  // a file that exists.
  if (auto parsed = read_json_object(path); !parsed) return fail(parsed.error());
  return std::optional<std::string>(std::move(*text));
}

// Claude Code's and Cursor's files are theirs: only the entry's own bytes change.
Result<void> edit_json_in_place(const fs::path& path, const std::string& text, const Result<std::string>& edited) {
  if (!edited) return fail(fmt::format("{}: {}, left unchanged", path.string(), edited.error()));
  // The edit changed nothing, for example when the entry to remove is not there or already has the
  // same bytes, so the file is not replaced.
  if (*edited == text) return {};
  const fs::path target = write_target(path);
  return write_file_atomic(target, *edited, mode_for(target, false));
}

Result<void> register_json_in_place(const fs::path& path, const nlohmann::ordered_json& entry) {
  if (auto r = make_parent_dirs(path); !r) return r;
  auto existing = read_json_text(path);
  if (!existing) return fail(existing.error());
  // A new file: written even though the edit of "{}" is all it holds.
  const std::string text = existing->value_or("");
  // Empty text means there is no file, and the edit starts from "{}\n". The result puts
  // "mcpServers" on a line of its own, indented by two blanks, and keeps the final line feed.
  // Since `text` itself stays empty, the comparison in edit_json_in_place sees a difference and
  // writes.
  return edit_json_in_place(path, text, json_edit::set_member(text.empty() ? "{}\n" : text, "mcpServers", kEntryName, entry));
}

Result<void> unregister_json_in_place(const fs::path& path) {
  auto existing = read_json_text(path);
  if (!existing) return fail(existing.error());
  if (!*existing) return {};
  return edit_json_in_place(path, **existing, json_edit::remove_member(**existing, "mcpServers", kEntryName));
}

Result<void> unregister_json(const fs::path& path, bool secret) {
  auto exists = file_exists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  auto doc = read_json_object(path);
  if (!doc) return fail(doc.error());
  // Erasing a missing key does nothing, and an "mcpServers" of another type is left as it is. The
  // document is written back in either case, and an emptied object stays.
  if (auto it = doc->find("mcpServers"); it != doc->end() && it->is_object()) it->erase(kEntryName);
  return write_json(path, *doc, secret);
}

Result<void> unregister_codex(const fs::path& path) {
  auto exists = file_exists(path);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  auto doc = read_toml(path);
  if (!doc) return fail(doc.error());
  // get_as gives null both when the table is absent and when the name holds another type; neither
  // is an error here.
  if (toml::table* servers = doc->get_as<toml::table>("mcp_servers")) servers->erase(kEntryName);
  return write_toml(path, *doc);
}

}  // namespace

std::string_view McpClient::display_name() const {
  switch (value_) {
    case ClaudeDesktop: return "Claude Desktop";
    case GeminiCli: return "Gemini CLI";
    case CodexCli: return "Codex CLI";
    case ClaudeCode: return "Claude Code";
    case Cursor: return "Cursor";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new client lacks its case.
  return "";
}

fs::path McpClient::config_path() const {
  switch (value_) {
    case ClaudeDesktop: return claude_desktop_config_path();
    case GeminiCli: return gemini_cli_config_path();
    case CodexCli: return codex_cli_config_path();
    case ClaudeCode: return claude_code_config_path();
    case Cursor: return cursor_config_path();
  }
  return {};
}

fs::path McpClient::marker_dir() const {
  // The parent of ~/.claude.json is the home folder, whose presence says nothing about the
  // application; using it would report the client as installed for nearly everyone.
  if (value_ == ClaudeCode) return home_or_dot() / ".claude";
  return config_path().parent_path();
}

bool McpClient::is_installed() const {
  std::error_code ec;
  if (fs::exists(config_path(), ec)) return true;
  // A folder without the configuration file is enough, as with ~/.cursor lacking mcp.json;
  // registering then creates the file.
  const fs::path dir = marker_dir();
  return !dir.empty() && fs::is_directory(dir, ec);
}

fs::path claude_desktop_config_path() {
#ifdef __APPLE__
  return home_or_dot() / "Library/Application Support/Claude/claude_desktop_config.json";
#else
  return platform::claude_desktop_config_path();
#endif
}

fs::path gemini_cli_config_path() { return home_or_dot() / ".gemini" / "settings.json"; }

fs::path codex_cli_config_path() { return home_or_dot() / ".codex" / "config.toml"; }

fs::path claude_code_config_path() { return home_or_dot() / ".claude.json"; }

fs::path cursor_config_path() { return home_or_dot() / ".cursor" / "mcp.json"; }

std::string brindlex_binary_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The bare name leaves it to the application that starts the command to find the program.
  if (ec || exe.empty()) return "brindlex";
  return decode_text(exe.native(), "utf-8");
}

json claude_desktop_entry() {
  return json{{"command", brindlex_binary_path()}, {"args", json::array({"--mcp-server"})}};
}

// The one entry that reaches the service over HTTP; the others start this executable with
// "--mcp-server". It therefore goes stale when the URL or token changes, until
// re_register_existing writes it again.
json gemini_cli_entry(std::string_view url, std::string_view token) {
  return json{{"httpUrl", std::string(url)},
              {"headers", json{{"Authorization", "Bearer " + std::string(token)}}}};
}

nlohmann::ordered_json claude_code_entry() {
  return {{"type", "stdio"},
          {"command", brindlex_binary_path()},
          {"args", nlohmann::ordered_json::array({"--mcp-server"})},
          {"env", nlohmann::ordered_json::object()}};
}

// A file that cannot be read or parsed looks the same as one without the entry, so unregister_all
// and re_register_existing pass over such a client without reporting it.
bool is_registered(McpClient client) {
  const fs::path path = client.config_path();
  if (client == McpClient::CodexCli) {
    auto doc = read_toml(path);
    if (!doc) return false;
    const toml::table* servers = doc->get_as<toml::table>("mcp_servers");
    return servers != nullptr && servers->contains(kEntryName);
  }
  auto doc = read_json_object(path);
  if (!doc) return false;
  auto it = doc->find("mcpServers");
  return it != doc->end() && it->is_object() && it->contains(kEntryName);
}

Result<void> register_json_at(const fs::path& path, const json& entry, bool secret) {
  if (auto r = make_parent_dirs(path); !r) return r;
  auto exists = file_exists(path);
  if (!exists) return fail(exists.error());
  json doc = json::object();
  if (*exists) {
    auto parsed = read_json_object(path);
    if (!parsed) return fail(parsed.error());
    doc = std::move(*parsed);
  }
  auto it = doc.find("mcpServers");
  if (it == doc.end()) {
    doc["mcpServers"] = json::object();
    // `it` was end() and must be looked up again before the entry is assigned through it.
    it = doc.find("mcpServers");
  } else if (!it->is_object()) {
    return fail(fmt::format("\"mcpServers\" in {} is not an object, left unchanged", path.string()));
  }
  (*it)[kEntryName] = entry;
  return write_json(path, doc, secret);
}

// Does not ask whether the client is installed: missing folders and files are created.
// register_all is where that check is made.
Result<void> register_mcp_server(McpClient client, std::string_view url, std::string_view token) {
  switch (client.value()) {
    case McpClient::ClaudeDesktop: return register_json_at(claude_desktop_config_path(), claude_desktop_entry());
    case McpClient::GeminiCli:
      // The entry carries the access token.
      return register_json_at(gemini_cli_config_path(), gemini_cli_entry(url, token), true);
    case McpClient::CodexCli: return register_codex(codex_cli_config_path());
    case McpClient::ClaudeCode: return register_json_in_place(claude_code_config_path(), claude_code_entry());
    case McpClient::Cursor:
      return register_json_in_place(cursor_config_path(),
                                    {{"command", brindlex_binary_path()},
                                     {"args", nlohmann::ordered_json::array({"--mcp-server"})}});
  }
  return {};
}

Result<void> unregister_mcp_server(McpClient client) {
  switch (client.value()) {
    case McpClient::ClaudeDesktop: return unregister_json(claude_desktop_config_path(), false);
    // The secret flag matches registration, so the file stays owner-only even after the entry with
    // the token is gone.
    case McpClient::GeminiCli: return unregister_json(gemini_cli_config_path(), true);
    case McpClient::CodexCli: return unregister_codex(codex_cli_config_path());
    case McpClient::ClaudeCode: return unregister_json_in_place(claude_code_config_path());
    case McpClient::Cursor: return unregister_json_in_place(cursor_config_path());
  }
  return {};
}

ClientResults<bool> status_all() {
  ClientResults<bool> out;
  for (McpClient c : McpClient::all()) out.emplace_back(c, is_registered(c));
  return out;
}

// A failure is stored beside its client and the loop goes on. Clients not installed are left out,
// so results must be matched by client, not by position.
ClientResults<Result<void>> register_all(std::string_view url, std::string_view token) {
  ClientResults<Result<void>> out;
  for (McpClient c : McpClient::all())
    if (c.is_installed()) out.emplace_back(c, register_mcp_server(c, url, token));
  return out;
}

ClientResults<Result<void>> unregister_all() {
  ClientResults<Result<void>> out;
  for (McpClient c : McpClient::all())
    if (is_registered(c)) out.emplace_back(c, unregister_mcp_server(c));
  return out;
}

// Clients without the entry are skipped, so one the user removed does not come back. The entry is
// built anew, which also refreshes the executable's path where it is used.
ClientResults<Result<void>> re_register_existing(std::string_view url, std::string_view token) {
  ClientResults<Result<void>> out;
  for (McpClient c : McpClient::all())
    if (is_registered(c)) out.emplace_back(c, register_mcp_server(c, url, token));
  return out;
}

}  // namespace brindlex
