#pragma once
// The user's settings: one record, stored whole as config.json in the settings directory.
// Nothing is cached: load when needed, save the whole record after a change.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/platform.hpp"
#include "core/config.hpp"
#include "base/result.hpp"
#include "ssh/target.hpp"

namespace brindlex {

// The default registry hub address (a build setting).
std::string default_registry_url();
// The defaults of registry_urls, github_repo and plugins_dir.
std::vector<std::string> default_registry_urls();
std::string default_github_repo();
// $HOME + "/.local/share/brindlex/plugins"; "plugins" when HOME is unset, empty or not UTF-8.
std::string default_plugins_dir();

struct AppConfig {
  // Members in the order they are written to the file; a default-constructed record holds the defaults.
  std::string registry_url = default_registry_url();
  std::vector<std::string> registry_urls = default_registry_urls();
  std::string ssh_host;
  std::uint16_t ssh_port = 22;
  std::string ssh_user;
  SshAuth ssh_auth;
  std::string repo_path;
  std::string pipelines_dir = "pipelines";
  std::string output_dir = "pipelines_output";
  std::string input_dir = "pipelines_input";
  bool mcp_registered = false;
  std::optional<std::string> github_token;
  std::string github_repo = default_github_repo();
  bool per_pipeline_repo = false;
  std::string plugins_dir = default_plugins_dir();
  std::uint16_t mcp_port = 47823;  // 0 means 47823
  std::optional<std::uint16_t> mcp_actual_port;
  std::string connection_type;  // "ssh" or "cloud"
  std::string cloud_provider;   // "aws"
  std::string aws_access_key;
  std::string aws_secret_key;
  std::string aws_region;  // empty means "us-east-1"
  std::string aws_user_name;
  std::string aws_bucket;
  std::string aws_instance_id;
  std::string aws_sg_id;
  std::string aws_key_name;
  std::string aws_instance_type;  // empty means "t3.small"
  std::string aws_vm_host;
  std::string aws_vm_key_path;

  // The record of all defaults (same as AppConfig{}).
  static AppConfig defaults();

  // settings_dir() / "config.json", computed on each call.
  static std::filesystem::path config_path();

  // Reads the settings file. Never fails: any fault (missing or unreadable file, bad UTF-8,
  // bad JSON, a missing required key, a key given twice, a wrong type, trailing text) gives
  // the defaults in full. A plugins_dir of exactly "plugins" becomes default_plugins_dir().
  static AppConfig load();

  // Success when there is no settings file or it loads; otherwise the text that names the file,
  // says why it cannot be read as settings and how to start again from the defaults.
  static Result<void> check_file();

  // Writes the whole record atomically, owner-only (0600) from creation. An existing file that
  // cannot be read as settings is never replaced (the record in hand is then the defaults, and
  // the user's settings would be gone): the error is check_file's. Otherwise the I/O error's text.
  Result<void> save() const;

  // base joined with path: an absolute path as it is; an empty base gives path; otherwise
  // base without trailing "/" + "/" + path. No "~" or ".." handling.
  static std::string resolve_path(std::string_view base, std::string_view path);

  // plugins_dir exactly as held (no expansion).
  std::string full_plugins_dir() const { return plugins_dir; }

  // The file's JSON object, all 30 keys in order (absent values as null).
  nlohmann::ordered_json to_json() const;
  // The exact text save() writes: two-space pretty JSON, no final line break.
  // Fails only when a text field is not valid UTF-8.
  Result<std::string> to_json_text() const;
  // Strict reading of a settings text by the rules of load(), without the plugins_dir fix-up;
  // the error says what was wrong.
  static Result<AppConfig> from_json_text(std::string_view text);
  // The same rules for a value already parsed (a repeated key can no longer be seen here).
  static Result<AppConfig> from_json(const nlohmann::ordered_json& j);

  // Where the SSH layer connects, as these settings name it.
  SshTarget ssh_target() const { return SshTarget{ssh_host, ssh_port, ssh_user, ssh_auth}; }
  // The remote calls take the target; a tool passes its settings as they are.
  operator SshTarget() const { return ssh_target(); }

  bool operator==(const AppConfig&) const = default;
};

}  // namespace brindlex
