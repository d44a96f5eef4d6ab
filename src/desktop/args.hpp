#pragma once
// Reading the page's arguments: one key at a time, with the dispatcher's error frame
// "invalid args `{key}` for command `{command}`: {cause}".
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "base/result.hpp"
#include "desktop/commands.hpp"

namespace brindlex::desktop {

// The SSH target as the window sees it.
struct SshConfigDto {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string auth_method = "password";
  std::string password;
  std::string key_path;
  std::string repo_path;
  std::string connection_type = "ssh";
  std::string cloud_provider;

  bool operator==(const SshConfigDto&) const = default;
};

// Sent to the page in place of a stored SSH password; a save that brings it back keeps the
// stored password. The password itself never leaves the program.
inline constexpr std::string_view kPasswordMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The record of the stored settings (the password masked).
SshConfigDto ssh_config_from(const AppConfig& config);
nlohmann::ordered_json to_json(const SshConfigDto& dto);
// Reads a record from an object (or an array in field order); the error is the reader's message.
Result<SshConfigDto> read_ssh_config(const nlohmann::json& value);
// The port rules: a number 0..65535, or a string of digits ("" is 22).
Result<std::uint16_t> deserialize_port(const nlohmann::json& value);

// White space removed at both ends.
std::string trim(std::string_view s);

// How a JSON value is named in type errors: "null", "boolean `true`", "integer `5`", "string \"x\"", ...
std::string describe_json(const nlohmann::json& value);

Result<std::string> arg_text(const Args& args, std::string_view command, std::string_view key);
Result<bool> arg_bool(const Args& args, std::string_view command, std::string_view key);
Result<std::uint16_t> arg_u16(const Args& args, std::string_view command, std::string_view key);
Result<SshConfigDto> arg_ssh_config(const Args& args, std::string_view command, std::string_view key);

}  // namespace brindlex::desktop
