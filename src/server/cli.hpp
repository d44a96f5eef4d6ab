#pragma once
// The executable's modes and the command-line modes that run once and return.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace brindlex {

enum class CliMode { McpServer, Register, Unregister, Status, Gui, Help, Version, UnknownFlag };

// Chooses by flag, not by position. An argument after the program path that starts with "-" and
// is none of the known flags gives UnknownFlag, whatever else is there; then "--help" (or "-h")
// wins, then "--version", then "--mcp-server" over "--register" over "--unregister" over
// "--status". Only whole, exact arguments count. No flag at all: Gui.
CliMode choose_mode(const std::vector<std::string>& args);

// The first argument after the program path that choose_mode counts as an unknown flag, or "".
std::string unknown_flag(const std::vector<std::string>& args);

// The modes and flags, for --help and after an unknown flag.
std::string usage_text();
// "brindlex {version}\n"
std::string version_text();
// --help: the usage on `out`, 0. An unknown flag: one line naming it, then the usage, on `err`; 2.
int run_help(std::ostream& out);
int run_unknown_flag(const std::vector<std::string>& args, std::ostream& err);

// The daemon's port as last bound, else the configured one (0 standing for 47823).
std::uint16_t endpoint_port(const AppConfig& config);
// "http://127.0.0.1:{port}/mcp"
std::string mcp_url(const AppConfig& config);

// --register, --unregister, --status: one line per application on `out`, failures on `err`.
// They always return 0. --register with no application found names, on `err`, the files it
// looked for.
int run_register(std::ostream& out, std::ostream& err);
int run_unregister(std::ostream& out, std::ostream& err);
int run_status(std::ostream& out);

// --mcp-server: serves MCP on standard input and output until the client closes it.
// 0 on a normal end; 1 after "MCP server error: {}" on standard error.
int run_mcp_stdio(std::ostream& err);

}  // namespace brindlex
