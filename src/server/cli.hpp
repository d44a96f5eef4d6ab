#pragma once
// The executable's modes and the command-line modes that run once and return.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace brindlex {

enum class CliMode { McpServer, Register, Unregister, Status, Gui };

// Chooses by flag, not by position: "--mcp-server" wins over "--register", which wins over
// "--unregister", which wins over "--status"; only whole, exact arguments count. None: Gui.
CliMode choose_mode(const std::vector<std::string>& args);

// The daemon's port as last bound, else the configured one (0 standing for 47823).
std::uint16_t endpoint_port(const AppConfig& config);
// "http://127.0.0.1:{port}/mcp"
std::string mcp_url(const AppConfig& config);

// --register, --unregister, --status: one line per application on `out`, failures on `err`.
// They always return 0.
int run_register(std::ostream& out, std::ostream& err);
int run_unregister(std::ostream& out, std::ostream& err);
int run_status(std::ostream& out);

// --mcp-server: serves MCP on standard input and output until the client closes it.
// 0 on a normal end; 1 after "MCP server error: {}" on standard error.
int run_mcp_stdio(std::ostream& err);

}  // namespace brindlex
