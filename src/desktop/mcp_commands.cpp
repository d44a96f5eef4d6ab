/*
 * Keeps one daemon handle in the shared AppState and serves the window's commands from it, with
 * the state's mutex guarding the slot. Changing the port means dropping the handle, saving the
 * settings and starting a new daemon; changing the token goes through that same restart. The
 * daemon's current address and token are then passed on to the AI applications.
 */
#include "desktop/mcp_commands.hpp"

#include <chrono>
#include <thread>

#include "core/config.hpp"
#include "core/token.hpp"
#include "server/registration.hpp"

namespace brindlex::desktop {
namespace {

// Together with the interval below this bounds the wait for a new daemon: 40 polls of 50 ms, so 2
// s.
constexpr int kSettlePolls = 40;
constexpr auto kSettleInterval = std::chrono::milliseconds(50);

nlohmann::ordered_json status_json(const McpServerInfo& info) {
  return {{"url", info.url}, {"token", info.token}, {"bound_port", info.bound_port},
          {"configured_port", info.configured_port}};
}

}  // namespace

void init_state(AppState& state) {
  const AppConfig config = AppConfig::load();
  // Started before the lock is taken, so the mutex is held just for storing the handle.
  auto handle = McpDaemonHandle::start(config.mcp_port);
  std::lock_guard lock(state.mutex);
  state.daemon = std::move(handle);
}

Answer get_mcp_status(AppState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.daemon) return Answer::null();
  auto info = state.daemon->info();
  return info ? Answer::value(status_json(*info)) : Answer::null();
}

Answer set_mcp_port(AppState& state, std::uint16_t port) {
  // 1023 is refused and 1024 accepted; the type itself limits the top to 65535.
  if (port < 1024) return Answer::error("Port must be >= 1024");
  std::lock_guard lock(state.mutex);
  // Dropping the old handle cancels its daemon and waits for its thread.
  state.daemon.reset();
  AppConfig config = AppConfig::load();
  config.mcp_port = port;
  // The port recorded for the previous daemon no longer holds, so it is cleared in the same save
  // as the new one.
  config.mcp_actual_port.reset();
  if (auto saved = config.save(); !saved) return Answer::error(saved.error());
  auto handle = McpDaemonHandle::start(port);
  // The mutex stays held while waiting, so other commands on the daemon wait too.
  for (int i = 0; i < kSettlePolls && !handle.is_settled(); ++i) std::this_thread::sleep_for(kSettleInterval);
  // Without info after the wait there is no address to register, yet the handle is still stored
  // and the answer is null.
  if (auto info = handle.info()) re_register_existing(info->url, info->token);
  state.daemon = std::move(handle);
  return Answer::null();
}

Answer rotate_mcp_token(AppState& state) {
  // Checked before the token is written, so a refused port leaves the old token working.
  std::uint16_t port = 0;
  {
    // The lock ends with this block because set_mcp_port takes the same mutex further down.
    std::lock_guard lock(state.mutex);
    std::optional<McpServerInfo> info = state.daemon ? state.daemon->info() : std::nullopt;
    port = info ? info->configured_port : AppConfig::load().mcp_port;
  }
  if (port < 1024) return Answer::error("Port must be >= 1024");
  auto token = regenerate_mcp_token();
  if (!token) return Answer::error(token.error());
  Answer restarted = set_mcp_port(state, port);
  return restarted.ok ? Answer::value(*token) : restarted;
}

Answer register_mcp(AppState& state) {
  std::optional<McpServerInfo> info;
  {
    // The details are copied out so that the registrations below run without the mutex.
    std::lock_guard lock(state.mutex);
    if (state.daemon) info = state.daemon->info();
  }
  if (!info) return Answer::error("MCP server not started yet");
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  // Clients whose registration failed are left out, so the answer may be an empty array.
  for (auto& [client, result] : register_all(info->url, info->token))
    if (result) names.push_back(std::string(client.display_name()));
  return Answer::value(names);
}

Answer get_mcp_clients() {
  nlohmann::ordered_json clients = nlohmann::ordered_json::array();
  for (McpClient client : McpClient::all())
    clients.push_back({{"name", client.display_name()},
                       {"config_path", client.config_path().string()},
                       {"found", client.is_installed()},
                       {"registered", is_registered(client)}});
  return Answer::value(clients);
}

}  // namespace brindlex::desktop
