/*
 * Supplies the daemon's access token from a file and creates one when there is none to use.
 * Loading reads and trims the text, tightens the file's mode, then returns the token; a missing or
 * blank file falls through to write_new_token, which regeneration calls directly. No token is
 * cached here, so a load after a regeneration reads the new one from disk.
 */
#include "core/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "core/config.hpp"
#include "base/utf8.hpp"

namespace brindlex {
namespace fs = std::filesystem;

namespace {

// Trims white space at both ends; none when the text is not UTF-8.
std::optional<std::string> trimmed_utf8(std::string_view s) {
  // Byte offsets of the kept text, end exclusive. For " ab \n" begin becomes 1 and end 3, so
  // substr(1, 2) gives "ab".
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    // next_code_point moves i past the character, so its start is saved first.
    const size_t at = i;
    const auto cp = next_code_point(s, i);
    if (!cp) return std::nullopt;
    // Unicode White_Space, so a token file edited with any editor trims like plain text.
    if (is_unicode_space(*cp)) continue;
    if (!seen) begin = at, seen = true;
    // Moves only on a non-space character, so inner spaces are kept and trailing ones drop off.
    end = i;
  }
  // Blank text gives an empty string, not nullopt, so the caller can replace a blank file yet
  // reject a malformed one.
  if (!seen) return std::string();
  return std::string(s.substr(begin, end - begin));
}


// The token is generated before the disk is touched, so a failure there leaves the old file as it
// was.
Result<std::string> write_new_token() {
  std::string token;
  try {
    token = generate_token();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const fs::path path = mcp_token_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (auto w = write_file_atomic(path, token, 0600); !w) return fail(w.error());
  return token;
}

// A token file other users can read gives them the daemon: it is made owner-only before use.
Result<void> make_owner_only(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return {};
  // Clears group and other bits and keeps the owner's: 0644 becomes 0600.
  if (::chmod(path.c_str(), mode & 0700) != 0)
    return fail(fmt::format("the token file {} can be read by other users and cannot be made owner-only: {}",
                            path.string(), std::strerror(errno)));
  log::warn("brindlex_desktop::mcp::token", "the MCP token file could be read by other users; it is now owner-only",
            {{"path", path.string()}, {"mode_was", fmt::format("{:04o}", mode)}, {"mode_now", fmt::format("{:04o}", mode & 0700)}});
  return {};
}

}  // namespace

std::string generate_token() { return random_token(); }

fs::path mcp_token_path() { return settings_dir() / "mcp_token"; }

Result<std::string> load_or_create_mcp_token() {
  const fs::path path = mcp_token_path();
  std::error_code ec;
  // Does not follow links, so a dangling link is not taken for a missing file.
  const auto st = fs::symlink_status(path, ec);
  if (st.type() != fs::file_type::not_found) {
    // The status is unknown when the lookup itself failed, for instance on a directory that may
    // not be searched; ec holds the reason.
    if (!fs::status_known(st)) return fail(ec.message());
    auto text = read_whole_file(path);
    if (!text) return fail(text.error());
    auto token = trimmed_utf8(*text);
    if (!token) return fail("the token file is not valid UTF-8");
    if (!token->empty()) {
      // If the mode cannot be tightened, the token is withheld.
      if (auto owned = make_owner_only(path); !owned) return fail(owned.error());
      return *token;
    }
  }
  return write_new_token();
}

Result<std::string> regenerate_mcp_token() { return write_new_token(); }

}  // namespace brindlex
