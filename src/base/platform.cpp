#include "base/platform.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

extern char** environ;

namespace brindlex::platform {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A line of user-dirs.dirs as xdg-user-dirs writes it: XDG_DOWNLOAD_DIR="$HOME/Downloads" or an
// absolute path in double quotes, with \ before a quote, backslash, $ or backquote.
std::optional<fs::path> user_dirs_download(std::string_view line, const std::string& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') return std::nullopt;
  const std::string_view quoted = line.substr(key.size(), line.size() - key.size() - 1);
  std::string value;
  std::size_t i = 0;
  if (quoted.starts_with("$HOME") && (quoted.size() == 5 || quoted[5] == '/')) {
    value = home;
    i = 5;
  }
  for (; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    value += quoted[i];
  }
  if (value.empty() || value.front() != '/') return std::nullopt;
  return fs::path(value);
}
}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_nonempty("HOME")) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
  // The XDG rules say a relative value is invalid and to be ignored.
  if (auto x = env_nonempty("XDG_CONFIG_HOME"); x && x->front() == '/') return fs::path(*x);
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> downloads_dir() {
  if (auto x = env_nonempty("XDG_DOWNLOAD_DIR")) return fs::path(*x);
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::ifstream in(app_data_dir().value_or(*home / ".config") / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  // Sourced by shells, so the last assignment counts.
  while (std::getline(in, line)) {
    if (auto dir = user_dirs_download(line, home->string())) found = std::move(dir);
  }
  return found ? *found : *home / "Downloads";
}

fs::path claude_desktop_config_path() {
  fs::path base = app_data_dir().value_or(fs::path("."));
  return base / "Claude" / "claude_desktop_config.json";
}

Result<pid_t> start_with_system(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

Result<void> wait_for_opener(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("xdg-open exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return {};
}

Result<void> open_with_system(const std::string& target) {
  auto pid = start_with_system(target);
  if (!pid) return fail(pid.error());
  return wait_for_opener(*pid);
}

#if defined(__GLIBC__)
namespace {
constexpr int kStreamTrim = 16 * 1024 * 1024;
// What each of the daemon's per-core arenas keeps at its top while no stream runs: above the
// tool list's answers of some tens of KB, far below what a stream's lanes want.
constexpr int kRestTrimPerCore = 512 * 1024;
std::atomic<int> rest_trim{kStreamTrim};
}  // namespace
#endif

void limit_allocator_caches() {
#if defined(__GLIBC__)
  // Remote work runs on a large pool of blocking threads. glibc gives threads up to eight arenas
  // per core, each keeping the memory freed in it, and with its sliding mmap threshold buffers of
  // a few MB (a downloaded piece, a command's output) soon come from those arenas too: a long
  // transfer then holds several times the memory it needs. Few arenas, and large buffers mapped
  // on their own (returned when freed), keep the process small. An arena keeps what a stream's
  // lanes hold at once (16 MB at its top): they pass their pieces through the same memory, and
  // memory given back and taken again costs a page fault per page (measured through four lanes
  // of 6 MiB: 410-510 MiB/s keeping 2 MB, 570-730 keeping 16). give_back_free_memory() returns it
  // once no stream runs.
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, kStreamTrim);
#endif
}

void allocator_arena_per_core() {
#if defined(__GLIBC__)
  // Event loops, one per core, allocate on every request: sharing fewer arenas they would wait on
  // each other's arena locks. Large buffers stay mapped on their own, so this keeps little more.
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 4L, 64L)));
  // Answers of some tens of KB (the tool list) are made and freed on every request. With the
  // default 128 KB an arena hands its top back and takes it again many times a second, and each
  // hand-back stops every core for a TLB flush: the tool list then cost four times the CPU.
  // Streams want more kept still (see limit_allocator_caches), but only while one runs: with
  // 16 MB kept in each of a core's arenas the daemon grew all day under steady calls (48 MiB to
  // 61 in 30 minutes, 16 clients); with 512 KB, 35 to 42 at the same CPU a call.
  rest_trim = kRestTrimPerCore;
  ::mallopt(M_TRIM_THRESHOLD, kRestTrimPerCore);
#endif
}

void keep_memory_for_streams() {
#if defined(__GLIBC__)
  if (rest_trim != kStreamTrim) ::mallopt(M_TRIM_THRESHOLD, kStreamTrim);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  if (rest_trim != kStreamTrim) ::mallopt(M_TRIM_THRESHOLD, rest_trim);
  ::malloc_trim(0);
#endif
}

}  // namespace brindlex::platform

namespace brindlex {
std::filesystem::path settings_dir() {
  return platform::app_data_dir().value_or(std::filesystem::path(".")) / "brindlex-app";
}
}  // namespace brindlex
