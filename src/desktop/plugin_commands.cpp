/*
 * Connects the window's plugin commands to the installer: each loads the settings afresh for the
 * registry address or the plugins folder, calls the installer and turns its result into an Answer.
 * The work that needs the registry is a coroutine, while removing and listing installed plugins
 * are plain calls.
 */
#include "desktop/plugin_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/config.hpp"
#include "plugins/installer.hpp"

namespace brindlex::desktop {

boost::asio::awaitable<Answer> list_registry_plugins() {
  auto list = co_await list_registry(AppConfig::load().registry_url);
  if (!list) co_return Answer::error(list.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : *list) out.push_back(registry_plugin_json(p));
  co_return Answer::value(out);
}

boost::asio::awaitable<Answer> install_plugin(Result<std::string> name) {
  // The argument arrives as read, possibly as an error, because the coroutine rows of the command
  // table pass it on unopened.
  if (!name) co_return Answer::error(name.error());
  const AppConfig config = AppConfig::load();
  auto result = co_await install_one(*name, config.registry_url, config.full_plugins_dir());
  co_return result ? Answer::value(install_result_json(*result)) : Answer::error(result.error());
}

Answer uninstall_plugin(const std::string& name) {
  // The name is checked before it is combined with the plugins folder.
  if (auto ok = check_plugin_name(name); !ok) return Answer::error(ok.error());
  auto removed = uninstall_one(name, AppConfig::load().full_plugins_dir());
  return removed ? Answer::null() : Answer::error(removed.error());
}

Answer list_installed_plugins() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : list_installed(AppConfig::load().full_plugins_dir())) out.push_back(installed_plugin_json(p));
  return Answer::value(out);
}

void spawn_default_plugins(ShellServices& shell) {
  // Detached: nothing waits for the installation and its outcome is not reported to the window.
  boost::asio::co_spawn(shell.runtime(), auto_install_defaults(), boost::asio::detached);
}

}  // namespace brindlex::desktop
