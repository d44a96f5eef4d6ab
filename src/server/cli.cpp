#include "server/cli.hpp"
#include "core/config.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "core/token.hpp"
#include "server/stdio_serve.hpp"
#include "server/registration.hpp"

namespace brindlex {

namespace {
constexpr std::uint16_t kDefaultMcpPort = 47823;

bool has_flag(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}
}  // namespace

CliMode choose_mode(const std::vector<std::string>& args) {
  if (has_flag(args, "--mcp-server")) return CliMode::McpServer;
  if (has_flag(args, "--register")) return CliMode::Register;
  if (has_flag(args, "--unregister")) return CliMode::Unregister;
  if (has_flag(args, "--status")) return CliMode::Status;
  return CliMode::Gui;
}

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
  for (const auto& [client, result] : register_all(url, token_text)) {
    if (result) out << fmt::format("Registered in {}\n", client.display_name());
    else err << fmt::format("Failed to register in {}: {}\n", client.display_name(), result.error());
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
  if (auto usable = AppConfig::check_file(); !usable) out << fmt::format("Settings:       {}\n", usable.error());
  out << fmt::format("MCP URL:        {}\n", mcp_url(config));
  out << fmt::format("Configured port: {}\n", config.mcp_port);
  for (const auto& [client, registered] : status_all())
    out << fmt::format("  {}: {}\n", client.display_name(), registered ? "registered" : "not registered");
  out.flush();
  return 0;
}

}  // namespace brindlex
