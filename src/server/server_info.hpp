#pragma once
// What the server tells a client in answer to initialize.
#include <string_view>

#include "mcp/server_handler.hpp"

namespace brindlex {

// The usage instructions sent to every client (5 sections, no final line feed).
std::string_view server_instructions();

// Name, version and instructions; a fresh copy on every call.
mcp::ServerInfo server_info();

}  // namespace brindlex
