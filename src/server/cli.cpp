/*
 * Picks the run mode from the command line and carries out the modes that need no window.
 * choose_mode asks unknown_flag first, then tests the known flags in order of precedence; the run
 * functions write to the caller's streams and return an exit status. Registration and status both
 * take their address from mcp_url, so they agree as long as the settings do.
 */
#include "server/cli.hpp"
#include "core/config.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <ostream>

#include <fmt/format.h>

#include "core/token.hpp"
#include "server/stdio_serve.hpp"
#include "server/registration.hpp"

namespace brindlex {

namespace {
// Must equal the default that the daemon's bind_with_fallback puts in place of port 0, or the
// address registered and printed here would point at another port.
constexpr std::uint16_t kDefaultMcpPort = 47823;

// A new flag has to be listed here as well as tested in choose_mode: one missing from this list
// ends as UnknownFlag before its test is reached.
constexpr std::array<std::string_view, 7> kKnownFlags = {"--mcp-server", "--register", "--unregister", "--status",
                                                         "--help",       "-h",         "--version"};

bool has_flag(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}
}  // namespace

// An empty result can stand for "none" because a reported flag has at least two characters.
// Matching is on the whole argument, so "--status=1" and a bare "--" are both unknown.
std::string unknown_flag(const std::vector<std::string>& args) {
  // The program path is never a flag; a lone "-" is an ordinary argument.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a.front() != '-') continue;
    if (std::find(kKnownFlags.begin(), kKnownFlags.end(), a) == kKnownFlags.end()) return a;
  }
  return {};
}

// The order of the tests is the precedence: "--status --register" gives Register, wherever the two
// stand. A plain argument such as "foo" is neither unknown nor a mode, so alone it gives Gui.
CliMode choose_mode(const std::vector<std::string>& args) {
  if (!unknown_flag(args).empty()) return CliMode::UnknownFlag;
  if (has_flag(args, "--help") || has_flag(args, "-h")) return CliMode::Help;
  if (has_flag(args, "--version")) return CliMode::Version;
  if (has_flag(args, "--mcp-server")) return CliMode::McpServer;
  if (has_flag(args, "--register")) return CliMode::Register;
  if (has_flag(args, "--unregister")) return CliMode::Unregister;
  if (has_flag(args, "--status")) return CliMode::Status;
  return CliMode::Gui;
}

// Written by hand, so it has to be kept in step with kKnownFlags and choose_mode.
std::string usage_text() {
  return "Usage: brindlex [--mcp-server | --register | --unregister | --status | --help | --version]\n"
         "\n"
         "Brindlex lets AI assistants create, run and share containerised bioinformatics pipelines\n"
         "on a Linux machine reached over SSH.\n"
         "\n"
         "  (no flag)       the desktop application: the setup window and a tray icon, serving\n"
         "                  MCP over HTTP on 127.0.0.1\n"
         "  --mcp-server    serve MCP over standard input and output, for an assistant that\n"
         "                  starts Brindlex itself\n"
         "  --register      add Brindlex to the assistants found on this computer: Claude Desktop,\n"
         "                  Gemini CLI, Codex CLI, Claude Code and Cursor\n"
         "  --unregister    remove it from them\n"
         "  --status        print the local MCP endpoint and the registration state\n"
         "  --help, -h      print this help\n"
         "  --version       print the version\n";
}

std::string version_text() { return fmt::format("brindlex {}\n", BRINDLEX_VERSION); }

int run_help(std::ostream& out) {
  out << usage_text();
  out.flush();
  return 0;
}

// Meant for arguments that choose_mode answered with UnknownFlag; for others the quoted name would
// be empty. Status 2 sets a usage error apart from the 1 of a failed MCP server.
int run_unknown_flag(const std::vector<std::string>& args, std::ostream& err) {
  err << fmt::format("brindlex: unknown option '{}'\n\n", unknown_flag(args)) << usage_text();
  err.flush();
  return 2;
}

// The daemon saves the port it really bound. If 47823 is taken and it binds 47824, this gives
// 47824 while the configured port stays 47823. The saved value tells where the daemon last
// listened, not that it is running now.
std::uint16_t endpoint_port(const AppConfig& config) {
  if (config.mcp_actual_port) return *config.mcp_actual_port;
  // The daemon treats 0 as the default port; a URL with port 0 would reach nothing.
  return config.mcp_port == 0 ? kDefaultMcpPort : config.mcp_port;
}

std::string mcp_url(const AppConfig& config) { return fmt::format("http://127.0.0.1:{}/mcp", endpoint_port(config)); }

int run_register(std::ostream& out, std::ostream& err) {
  const AppConfig config = AppConfig::load();
  const std::string url = mcp_url(config);
  // Registration goes ahead without a token; the Gemini entry then holds "Bearer " alone.
  auto token = load_or_create_mcp_token();
  const std::string token_text = token ? *token : std::string();
  const auto results = register_all(url, token_text);
  for (const auto& [client, result] : results) {
    if (result) out << fmt::format("Registered in {}\n", client.display_name());
    else err << fmt::format("Failed to register in {}: {}\n", client.display_name(), result.error());
  }
  // A failed registration still has an entry in the results, so an empty list means no application
  // was found, not that every attempt failed.
  if (results.empty()) {
    err << "No AI application found to register with; looked for:\n";
    for (McpClient client : McpClient::all())
      err << fmt::format("  {}: {} (or the folder {})\n", client.display_name(), client.config_path().string(),
                         client.marker_dir().string());
    err << "Install one of them and run brindlex --register again, or add Brindlex by hand "
           "(command: the path of brindlex, argument: --mcp-server).\n";
  }
  out.flush();
  err.flush();
  return 0;
}

int run_unregister(std::ostream& out, std::ostream& err) {
  for (const auto& [client, result] : unregister_all()) {
    if (result) out << fmt::format("Unregistered from {}\n", client.display_name());
    else err << fmt::format("Failed to unregister from {}: {}\n", client.display_name(), result.error());
  }
  out.flush();
  err.flush();
  return 0;
}

// There is no `out` parameter because standard output carries the MCP messages; other text there
// would break into the protocol.
int run_mcp_stdio(std::ostream& err) {
  // Settings are read once for the life of the process; tools still re-read them per command.
  auto served = serve_stdio(AppConfig::load());
  if (served) return 0;
  err << fmt::format("MCP server error: {}\n", served.error());
  err.flush();
  return 1;
}

int run_status(std::ostream& out) {
  const AppConfig config = AppConfig::load();
  // An unreadable settings file does not stop the report: this line gives the reason, and the
  // address and port below then come from whatever load() returned.
  if (auto usable = AppConfig::check_file(); !usable) out << fmt::format("Settings:       {}\n", usable.error());
  out << fmt::format("MCP URL:        {}\n", mcp_url(config));
  out << fmt::format("Configured port: {}\n", config.mcp_port);
  for (const auto& [client, registered] : status_all())
    out << fmt::format("  {}: {}\n", client.display_name(), registered ? "registered" : "not registered");
  out.flush();
  return 0;
}

}  // namespace brindlex
