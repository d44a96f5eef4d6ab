#pragma once
// The window commands over the MCP daemon: its status, moving it to another port (the restart),
// a new access token, and registration with the AI applications.
#include <cstdint>

#include "desktop/commands.hpp"

namespace brindlex::desktop {

// Loads the settings and starts the daemon on the configured port; fills the slot.
void init_state(AppState& state);

Answer get_mcp_status(AppState& state);
Answer set_mcp_port(AppState& state, std::uint16_t port);
Answer rotate_mcp_token(AppState& state);
Answer register_mcp(AppState& state);
// The AI applications in registration order: {name, config_path, found, registered} each.
Answer get_mcp_clients();

}  // namespace brindlex::desktop
