// Throughput of ssh_write_file / ssh_read_file for a 16 MiB file on the SSH test host, at each
// round-trip time asked for (through a latency relay in front of the host; 0 is loopback).
//
//   build-x/bench/... : cmake --build BUILD --target bench_remote_ops_bench
//   ENV=$(tests/support/testhost/testhost.sh up BUILD)     # prints the host's env file
//   BUILD/bench/bench_remote_ops_bench "$ENV" [MiB] [--rtt 0,40,100]
//
// Runs in a temporary HOME of its own and removes the remote file afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/config.hpp"
#include "remote_bench_util.hpp"
#include "tools/tool_set.hpp"
#include "tools/remote_ops.hpp"
#include "support/run_to_end.hpp"

using namespace brindlex;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto rtts = bench::take_rtts(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ENV_FILE [MiB]\n", argv[0]);
    return 2;
  }
  std::map<std::string, std::string> env;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (env["HOST"].empty() || env["PORT"].empty()) {
    std::fprintf(stderr, "no HOST/PORT in %s\n", argv[1]);
    return 2;
  }
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;

  char home_template[] = "/tmp/brindlex-bench-XXXXXX";
  const std::filesystem::path home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

  AppConfig settings;
  settings.ssh_host = env["HOST"];
  settings.ssh_user = env["ACCOUNT_USER"];
  settings.ssh_auth = SshAuth::key(env["KEY"]);
  const auto sshd_port = static_cast<std::uint16_t>(std::stoi(env["PORT"]));

  // Text without surrounding white space, so the read returns it whole.
  std::string content(mib * 1024 * 1024, 'x');
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>('a' + rng() % 26);
  const std::string target = env["ACCOUNT_HOME"] + "/t/bench-remote-ops.txt";
  for (const int rtt : rtts) {
    test::LatencyRelay relay;
    settings.ssh_port = rtt > 0 ? relay.start(sshd_port, std::chrono::microseconds(rtt * 500)) : sshd_port;
    if (auto saved = settings.save(); !saved) {
      std::fprintf(stderr, "cannot save settings: %s\n", saved.error().c_str());
      return 1;
    }
    std::printf("RTT %d ms:\n", rtt);

    if (auto warm = test::run_to_end(remote::run(settings, "true")); !warm) {
      std::fprintf(stderr, "ssh failed: %s\n", warm.error().text.c_str());
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) test::run_to_end(remote::run(settings, "true"));
    const double per_command = seconds_since(t0) / 20;

    t0 = std::chrono::steady_clock::now();
    auto written = test::run_to_end(ssh_write_file(settings, target, content));
    const double write_s = seconds_since(t0);
    if (!written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().text.c_str());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    auto read = test::run_to_end(ssh_read_file(settings, target));
    const double read_s = seconds_since(t0);
    test::run_to_end(remote::run(settings, "rm -f -- '" + target + "'"));
    if (!read || *read != content) {
      std::fprintf(stderr, "read back failed or differs\n");
      return 1;
    }

    const double mb = content.size() / 1e6;
    std::printf("command round trip: %.2f ms\n", per_command * 1e3);
    std::printf("ssh_write_file %zu MiB: %.2f s = %.1f MB/s (one command)\n", mib, write_s, mb / write_s);
    std::printf("ssh_read_file  %zu MiB: %.2f s = %.1f MB/s\n", mib, read_s, mb / read_s);
  }
  std::filesystem::remove_all(home);
  return 0;
}
