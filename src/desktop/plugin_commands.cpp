#include "desktop/plugin_commands.hpp"

#include "core/config.hpp"

namespace brindlex::desktop {
namespace {

// The plugin installer is not part of this build yet.
Answer unavailable(std::string_view command) { return Answer::error(std::string(command) + " is not available yet"); }

}  // namespace

boost::asio::awaitable<Answer> list_registry_plugins() { co_return unavailable("list_registry_plugins"); }

boost::asio::awaitable<Answer> install_plugin(Result<std::string> name) {
  if (!name) co_return Answer::error(name.error());
  co_return unavailable("install_plugin");
}

Answer uninstall_plugin(const std::string&) { return unavailable("uninstall_plugin"); }

Answer list_installed_plugins() { return Answer::value(nlohmann::ordered_json::array()); }

void spawn_default_plugins(ShellServices&) {}

}  // namespace brindlex::desktop
