#pragma once
// The window commands over the connection, workspace, GitHub and registry settings. Each loads
// the whole record, changes only its own keys and saves at once.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/args.hpp"
#include "desktop/commands.hpp"

namespace brindlex::desktop {

Answer get_ssh_config();
Answer save_ssh_config(const SshConfigDto& config);
Answer get_github_repo();
Answer set_github_repo(std::string_view repo);
Answer get_registry_url();
Answer set_registry_url(const std::string& url);
Answer get_per_pipeline_repo();
Answer set_per_pipeline_repo(bool value);
Answer clear_github_token();

// The registry hands out the GitHub token, so it must be https; plain http only on loopback.
Result<void> check_registry_url(std::string_view url);

}  // namespace brindlex::desktop
