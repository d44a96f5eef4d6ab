// Memory of HTTP sessions that clients open and never delete: 10,000 of them in the MCP daemon,
// then again once they have expired (idle limit, given in seconds as the first argument, 20 by
// default: longer than opening them takes), and 10,000 more under the daemon's own limits (1,000 live sessions at most). Run by
// hand:
//   cmake --build build --target bench_sessions_bench && build/bench/bench_sessions_bench [idle-seconds]
// It starts its own daemons in a throw-away HOME.
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/platform.hpp"
#include "bench_util.hpp"
#include "server/daemon.hpp"

namespace {

using brindlex::bench::McpHttpClient;
using brindlex::bench::rss_kib;

// Resident memory once freed memory has gone back to the system.
long settled_kib() {
  ::malloc_trim(0);
  return rss_kib();
}

// Opens `count` sessions and leaves them (their connections closed, no DELETE).
void abandon(const brindlex::McpServerInfo& info, int count) {
  for (int i = 0; i < count; ++i) McpHttpClient c(brindlex::bench::parse_url(info.url, info.token));
}

brindlex::McpServerInfo started(brindlex::McpDaemonHandle& daemon) {
  for (int i = 0; i < 500 && !daemon.is_settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto info = daemon.info();
  if (!info) {
    fmt::print(stderr, "the daemon did not start\n");
    std::exit(1);
  }
  return *info;
}

}  // namespace

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();  // as the program does at start
  const double idle_s = argc > 1 ? std::atof(argv[1]) : 20.0;
  constexpr int kSessions = 10'000;
  bool failed = false;
  char tmpl[] = "/tmp/brindlex-bench-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  {
    brindlex::DaemonOptions options;
    options.session_idle = std::chrono::milliseconds(static_cast<long long>(idle_s * 1000));
    options.max_sessions = 2 * kSessions;  // only the idle limit ends them here
    auto daemon = brindlex::McpDaemonHandle::start(0, options);
    const auto info = started(daemon);
    abandon(info, 10);  // the first sessions' one-time costs out of the figures
    const long before = settled_kib();
    const auto t0 = std::chrono::steady_clock::now();
    abandon(info, kSessions);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long full = settled_kib();
    // Expired within 1.25 idle limits of their last use.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(idle_s * 1500) + 500));
    const long after = settled_kib();
    fmt::print("idle limit {:.1f} s: {} abandoned sessions opened in {:.1f} s; RSS {} KiB before, {} KiB with them "
               "(+{:.1f} MiB, {:.2f} KiB each), {} KiB once expired (+{:.1f} MiB over before)\n",
               idle_s, kSessions, took, before, full, (full - before) / 1024.0,
               static_cast<double>(full - before) / kSessions, after, (after - before) / 1024.0);
    // The bound: what expiry gives back is most of what the sessions took.
    const double kept = static_cast<double>(after - before) / static_cast<double>(std::max(full - before, 1L));
    fmt::print("kept after expiry: {:.0f}% of their memory (bound 20%): {}\n", kept * 100, kept <= 0.2 ? "ok" : "FAILED");
    if (kept > 0.2) failed = true;
  }
  {
    auto daemon = brindlex::McpDaemonHandle::start(0);
    const auto info = started(daemon);
    abandon(info, 10);
    const long before = settled_kib();
    abandon(info, kSessions);
    const long full = settled_kib();
    fmt::print("default limits (30 min, 1,000 live): {} abandoned sessions; RSS {} KiB before, {} KiB after "
               "(+{:.1f} MiB)\n",
               kSessions, before, full, (full - before) / 1024.0);
  }
  std::filesystem::remove_all(home);
  return failed ? 1 : 0;
}
