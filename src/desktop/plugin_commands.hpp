#pragma once
// The window commands over the result-viewer plugins: thin wrappers over the plugin installer.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "desktop/commands.hpp"

namespace brindlex::desktop {

boost::asio::awaitable<Answer> list_registry_plugins();
// install_plugin and update_plugin alike: the registry's current files, written again.
boost::asio::awaitable<Answer> install_plugin(Result<std::string> name);
Answer uninstall_plugin(const std::string& name);
Answer list_installed_plugins();

// The start-up's background installation of the default viewer plugins.
void spawn_default_plugins(ShellServices& shell);

}  // namespace brindlex::desktop
