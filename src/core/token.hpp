#pragma once
// The MCP daemon's access token, kept in "mcp_token" beside the settings file.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace brindlex {

// 32 random bytes from the OS-seeded CSPRNG, URL-safe Base64 without padding (43 characters).
std::string generate_token();

// settings_dir() / "mcp_token", computed on each call.
std::filesystem::path mcp_token_path();

// The stored token (trimmed), or a new one written (0600) when there is no file or it holds
// only white space. A file that cannot be read, or is not UTF-8, is an error and left untouched.
Result<std::string> load_or_create_mcp_token();

// Always writes a new token over the file (0600) and returns it.
Result<std::string> regenerate_mcp_token();

}  // namespace brindlex
