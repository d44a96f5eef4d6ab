// Latency of one remote `true`: ssh_exec on a cached session against a fresh `ssh` process and
// `ssh` through a ControlMaster socket, all on the same local test host.
//   cmake --build build --target bench && sudo build/bench/bench_ssh_bench [runs]
// Needs root: it brings up the test host (tests/support/testhost/testhost.sh) and stops it after.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ssh.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs argv without a shell, output discarded; the exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Stats {
  double median_ms, p90_ms;
};

Stats measure(int runs, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!once()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests/support/testhost/testhost.sh";

  // A private state key and HOME, so nothing of a test run or the user is touched.
  std::string work = (fs::temp_directory_path() / "brindlex-bench-XXXXXX").string();
  if (!::mkdtemp(work.data())) return 1;
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work + "/.config").c_str(), 1);
  std::string env_file = capture("bash '" + script.string() + "' up '" + work + "'");
  std::map<std::string, std::string> env;
  {
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (env["PORT"].empty()) {
    std::fprintf(stderr, "test host did not come up (run as root)\n");
    return 1;
  }
  const std::string port = env["PORT"], user = env["ACCOUNT_USER"], key = env["KEY"];
  const std::string target = user + "@127.0.0.1";
  const std::string ctl = work + "/ctl";
  const std::vector<std::string> ssh_opts = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                             "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes",
                                             "-i", key, "-p", port};
  auto ssh_cmd = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"ssh"};
    a.insert(a.end(), ssh_opts.begin(), ssh_opts.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  brindlex::AppConfig cfg;
  cfg.ssh_host = "127.0.0.1";
  cfg.ssh_port = static_cast<std::uint16_t>(std::stoi(port));
  cfg.ssh_user = user;
  cfg.ssh_auth = brindlex::SshAuth::key(key);
  if (auto warm = brindlex::ssh_exec(cfg, "true"); !warm) {
    std::fprintf(stderr, "ssh_exec failed: %s\n", warm.error().c_str());
    return 1;
  }
  Stats cached = measure(runs, [&] {
    auto r = brindlex::ssh_exec(cfg, "true");
    return r && r->exit_status == 0;
  });

  Stats fresh = measure(std::max(10, runs / 4), [&] { return run(ssh_cmd({target, "true"})) == 0; });

  run(ssh_cmd({"-M", "-S", ctl, "-o", "ControlPersist=yes", "-fN", target}));
  Stats master = measure(runs, [&] { return run(ssh_cmd({"-S", ctl, target, "true"})) == 0; });
  run(ssh_cmd({"-S", ctl, "-O", "exit", target}));

  // What the server side costs at least: sshd forks a session process that execs the user's shell.
  Stats spawn = measure(std::max(10, runs / 4), [&] { return run({"/bin/bash", "-c", "true"}) == 0; });

  std::printf("remote `true` on 127.0.0.1, median / p90 in ms (%d runs; fresh ssh %d runs)\n", runs,
              std::max(10, runs / 4));
  std::printf("  ssh_exec, cached session   %8.3f / %8.3f\n", cached.median_ms, cached.p90_ms);
  std::printf("  ssh, fresh process         %8.3f / %8.3f\n", fresh.median_ms, fresh.p90_ms);
  std::printf("  ssh, ControlMaster socket  %8.3f / %8.3f\n", master.median_ms, master.p90_ms);
  std::printf("  (local spawn of bash -c true %8.3f / %8.3f: part of every remote command)\n", spawn.median_ms,
              spawn.p90_ms);
  double ratio = cached.median_ms / master.median_ms;
  std::printf("cached / ControlMaster median: %.3f (target <= 0.333): %s\n", ratio, ratio <= 1.0 / 3 ? "met" : "NOT met");

  capture("bash '" + script.string() + "' down '" + work + "' 2>&1");
  fs::remove_all(work);
  return 0;
}
