#pragma once
// The operating system's places and services, kept in one unit so another platform can swap them.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace brindlex::platform {

// $HOME when set and non-empty, else the account database's home; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// Per-user application directory: $XDG_CONFIG_HOME (when absolute), else $HOME/.config; none when no
// home is known.
std::optional<std::filesystem::path> app_data_dir();

// The user's download folder: $XDG_DOWNLOAD_DIR, else the last XDG_DOWNLOAD_DIR of user-dirs.dirs
// (in the per-user application directory; "$HOME" expanded, backslash escapes undone), else
// ~/Downloads. Whether it exists is left to the caller.
std::optional<std::filesystem::path> downloads_dir();

// Claude Desktop's configuration file, under the per-user application directory on Linux.
std::filesystem::path claude_desktop_config_path();

// Opens a URL or a folder with the default application (xdg-open, started without a shell;
// its output goes to /dev/null so it never reaches a protocol channel).
Result<void> open_with_system(const std::string& target);
// The same in two steps: xdg-open started (the error: it could not be), then waited for (the
// error: its exit status), so that the wait can be left to run in the background.
Result<pid_t> start_with_system(const std::string& target);
Result<void> wait_for_opener(pid_t pid);

// Bounds what the C library's allocator keeps of freed memory. Called once at start, before any
// other thread exists.
void limit_allocator_caches();
// Then, in a process that serves the MCP daemon (an event loop per core), lets the allocator have
// one arena per core. The C library fixes its arena limit at the first thread's first allocation,
// so this too must come before any other thread exists.
void allocator_arena_per_core();
// While a long stream runs, lets each arena keep what the stream's lanes pass through (a process
// of per-core arenas keeps less at rest).
void keep_memory_for_streams();
// Hands the allocator's free memory back to the system, as after a stream that passed much
// through it, and keeps what it kept at rest again.
void give_back_free_memory();

}  // namespace brindlex::platform

namespace brindlex {
// The settings directory: the per-user application directory (or ".") + "brindlex-app".
// Holds config.json, mcp_token, known_hosts and the cloud machines' key folder "keys". Computed on
// each call.
std::filesystem::path settings_dir();
}  // namespace brindlex
