/*
 * Supplies the settings and run directories that tool bodies work with. Settings are loaded anew
 * on each call and pass through the cloud override, so a directory resolved here follows the same
 * record.
 */
#include "tools/tool_set.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

namespace brindlex {

ToolSet::ToolSet(AppConfig config) : registry_(std::move(config.registry_url)) {}

AppConfig ToolSet::apply_cloud_override(AppConfig config) {
  if (config.connection_type != "cloud" || config.cloud_provider != "aws") return config;
  const auto& host = config.aws_vm_host;
  const bool blank = host.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  // Clearing the host keeps commands from going to the machine set for the other connection type.
  if (blank) {
    config.ssh_host.clear();
    return config;
  }
  config.ssh_host = host;
  config.ssh_port = 22;
  config.ssh_user = "ubuntu";
  config.ssh_auth = SshAuth::key(config.aws_vm_key_path);
  config.repo_path = "/home/ubuntu/brindlex";
  return config;
}

AppConfig ToolSet::config() const { return apply_cloud_override(AppConfig::load()); }

std::string ToolSet::output_dir_for(const AppConfig& config, std::string_view run_name) {
  // Trailing slashes go before joining: "/data/out//" and "r1" give "/data/out/r1", and "/" gives
  // "/r1".
  std::string base = AppConfig::resolve_path(config.repo_path, config.output_dir);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/{}", base, run_name);
}

std::string ToolSet::resolve_output_dir(std::string_view run_name) const {
  return output_dir_for(config(), run_name);
}

}  // namespace brindlex
