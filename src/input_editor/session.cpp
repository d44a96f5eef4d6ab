#include "input_editor/session.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "input_editor/routes.hpp"

namespace brindlex::viewer {
namespace {

// This file is linked in exactly when a program can open the editor, and this runs before any
// server starts, so every viewer server of such a program serves the editor's routes.
[[maybe_unused]] const bool routes_added = (add_route_set(add_input_routes), true);

// Guarded by the session cell's lock: set and read only inside input_session_lock().with().
std::string& session_id_storage() {
  static std::string id;
  return id;
}

std::string fresh_id() { return random_hex(16); }

}  // namespace

// Made on first use and never destroyed: the server thread may still read it while the process exits.
Cell<std::optional<InputSession>>& input_session_lock() {
  static auto* cell = new Cell<std::optional<InputSession>>;
  return *cell;
}

boost::asio::awaitable<Result<std::string>> show_input_config(AppConfig config, std::string pipeline_dir,
                                                              std::map<std::string, std::string> descriptions) {
  const std::string plugins_dir = config.plugins_dir;
  InputSession session{std::move(config), std::move(pipeline_dir), std::move(descriptions)};
  std::string id = fresh_id();
  input_session_lock().with([&](std::optional<InputSession>& cell) {
    cell = std::move(session);
    session_id_storage() = std::move(id);
  });
  auto port = co_await ensure_server(plugins_dir);
  if (!port) co_return std::unexpected(std::move(port.error()));
  const std::string url = fmt::format("http://127.0.0.1:{}/input", *port);
  auto opened = co_await open_viewer_page(*port, "/input");
  if (!opened) co_return std::unexpected("Failed to open browser: " + opened.error());
  co_return url;
}

std::optional<CurrentInputSession> current_input_session() {
  return input_session_lock().with([](std::optional<InputSession>& cell) -> std::optional<CurrentInputSession> {
    if (!cell) return std::nullopt;
    return CurrentInputSession{*cell, session_id_storage()};
  });
}

}  // namespace brindlex::viewer
