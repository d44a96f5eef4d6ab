// Remote commands and result-file ranges against `ssh` through a ControlMaster socket, on a test
// host of the benchmark's own, each case side by side in the same run (the two alternate, so load
// from other work on the machine falls on both):
//   - `true`: ssh_exec on a cached session (and a fresh `ssh` process, for scale);
//   - `ls -la` of a folder of 40 entries: ssh_exec, and the list_files tool, against the same `ls -la`;
//   - 64 KiB, 1 MiB and 8 MiB ranges of a 256 MiB file through the viewer's /file route (the
//     viewer runs in this process, reached over HTTP on loopback) against the `bash -l -c 'dd …'`
//     that reads the same range; every range's bytes are checked against the local copy;
//   - the whole 256 MiB file by `cat` on one channel (ssh_exec_into) against the same `cat`.
//   cmake --build build --target bench && sudo build/bench/bench_ssh_bench [runs] [cipher]
// With a cipher name (aes128-ctr, chacha20-poly1305@openssh.com, ...) everything runs against a
// private sshd of that test host offering only that cipher, so both sides use it.
// Needs root: it brings up a test host keyed to a directory of its own
// (tests/support/testhost/testhost.sh) and stops it after; other test hosts are not touched.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/platform.hpp"
#include "core/ssh.hpp"
#include "support/run_to_end.hpp"
#include "tools/file_tools.hpp"
#include "tools/tool_set.hpp"
#include "viewer/viewer.hpp"

namespace {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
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

// Runs argv without a shell, input from `in` (or /dev/null), output discarded; the exit status.
int run(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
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
  double p50_ms = 0, p95_ms = 0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

double time_ms(const std::function<bool()>& once) {
  auto t0 = Clock::now();
  if (!once()) throw std::runtime_error("a run failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `ours` and `theirs` alternately, `runs` times each.
std::pair<Stats, Stats> side_by_side(int runs, const std::function<bool(int)>& ours,
                                     const std::function<bool(int)>& theirs) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(time_ms([&] { return ours(i); }));
    b.push_back(time_ms([&] { return theirs(i); }));
  }
  return {stats(a), stats(b)};
}

// `target`: the ratio of p50s to stay under, 0 for none.
void report(const char* what, const std::pair<Stats, Stats>& s, double target) {
  const double ratio = s.first.p50_ms / s.second.p50_ms;
  std::printf("  %-30s %8.2f / %8.2f   %8.2f / %8.2f   %5.2fx", what, s.first.p50_ms, s.first.p95_ms, s.second.p50_ms,
              s.second.p95_ms, ratio);
  if (target > 0) std::printf("  (target <= %.2fx: %s)", target, ratio <= target ? "met" : "NOT met");
  std::printf("\n");
  std::fflush(stdout);
}

// One kept-alive HTTP/1.1 connection to the viewer.
class Viewer {
 public:
  Viewer(const std::string& host, std::uint16_t port) : socket_(io_), host_(fmt::format("{}:{}", host, port)) {
    socket_.connect({boost::asio::ip::make_address(host), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  bhttp::response<bhttp::string_body> get(const std::string& target, const std::string& range = {}) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, host_);
    if (!cookie_.empty()) req.set(bhttp::field::cookie, cookie_);
    if (!range.empty()) req.set(bhttp::field::range, range);
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64u << 20);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }
  void set_cookie(std::string c) { cookie_ = std::move(c); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string host_, cookie_;
};

}  // namespace

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();  // as the program does at start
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
  std::string port = env["PORT"];
  const std::string user = env["ACCOUNT_USER"], key = env["KEY"];
  auto give_up = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    capture("bash '" + script.string() + "' down '" + work + "' 2>&1");
    fs::remove_all(work);
    return 1;
  };
  if (argc > 2) {
    // A private sshd started as the test host starts one, then again with a Ciphers line first.
    const std::string started = capture("bash '" + script.string() + "' sshd-start '" + work + "' 2>/dev/null");
    const auto line = started.substr(started.rfind('\n') + 1);
    const auto sp = line.find(' ');
    if (sp == std::string::npos) return give_up("no private sshd: " + started);
    const std::string sshd_dir = line.substr(0, sp);
    port = line.substr(sp + 1);
    capture("kill $(cat '" + sshd_dir + "/sshd.pid')");
    std::string config;
    {
      std::ifstream in(sshd_dir + "/sshd_config");
      config.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(sshd_dir + "/sshd_config.cipher") << "Ciphers " << argv[2] << "\n" << config;
    int status = 2;
    // The port is taken until the stopped server has let go of it.
    for (int tries = 0; tries < 50 && status == 2; ++tries) {
      status = run({"bash", script.string(), "sshd-run", sshd_dir + "/sshd_config.cipher", sshd_dir + "/sshd.log",
                    sshd_dir + "/sshd.pid"});
      if (status == 2) ::usleep(100'000);
    }
    if (status != 0)
      return give_up(fmt::format("sshd with Ciphers {} did not start (see {}/sshd.log)", argv[2], sshd_dir));
    std::printf("cipher: %s only (sshd on port %s)\n", argv[2], port.c_str());
  }
  const std::string target = user + "@127.0.0.1";
  const std::string ctl = work + "/ctl";
  const std::vector<std::string> ssh_opts = {"-o", "BatchMode=yes",
                                             "-o", "StrictHostKeyChecking=no",
                                             "-o", "UserKnownHostsFile=/dev/null",
                                             "-o", "IdentitiesOnly=yes",
                                             "-o", "LogLevel=ERROR",
                                             "-i", key,
                                             "-p", port};
  auto ssh_cmd = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"ssh"};
    a.insert(a.end(), ssh_opts.begin(), ssh_opts.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto master = [&](const std::string& command) { return run(ssh_cmd({"-S", ctl, target, command})) == 0; };
  // Whatever happens, the master, the test host and the folder go.
  auto end = [&] {
    run(ssh_cmd({"-S", ctl, "-O", "exit", target}));
    capture("bash '" + script.string() + "' down '" + work + "' 2>&1");
    fs::remove_all(work);
  };
  auto fail = [&](const std::string& what) {
    run(ssh_cmd({"-S", ctl, "-O", "exit", target}));
    return give_up(what);
  };
  try {
    brindlex::AppConfig cfg;
    cfg.ssh_host = "127.0.0.1";
    cfg.ssh_port = static_cast<std::uint16_t>(std::stoi(port));
    cfg.ssh_user = user;
    cfg.ssh_auth = brindlex::SshAuth::key(key);
    if (auto saved = cfg.save(); !saved) return fail("cannot save settings: " + saved.error());
    if (auto warm = brindlex::ssh_exec(cfg, "true"); !warm) return fail("ssh_exec failed: " + warm.error());
    run(ssh_cmd({"-M", "-S", ctl, "-o", "ControlPersist=yes", "-fN", target}));

    // The folder list_files reads, and the file the viewer serves (random bytes, kept here too).
    const std::string dir = env["ACCOUNT_HOME"] + "/t/" + fs::path(work).filename().string();
    const std::string big = dir + "/big.bin";
    constexpr std::size_t kMiB = 1024 * 1024, kBigSize = 256 * kMiB;
    std::string local(kBigSize, '\0');
    {
      std::mt19937_64 rng(29);
      for (std::size_t i = 0; i < local.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(local.data() + i, &v, 8);
      }
      std::ofstream(work + "/big.bin", std::ios::binary)
          .write(local.data(), static_cast<std::streamsize>(local.size()));
    }
    if (auto made = brindlex::ssh_exec(cfg, fmt::format("mkdir -p '{0}' && cd '{0}' && for i in $(seq 1 39); do "
                                                        "echo $i > file-$i.txt; done",
                                                        dir));
        !made || made->exit_status != 0)
      return fail("cannot make the folder");
    if (run(ssh_cmd({"-S", ctl, target, "cat > '" + big + "'"}), work + "/big.bin") != 0)
      return fail("cannot upload the file");
    fs::remove(work + "/big.bin");

    std::printf("ours / ssh through a ControlMaster socket, p50 / p95 in ms, %d runs each\n", runs);
    std::printf("  %-30s %19s   %19s   %s\n", "", "ours", "ControlMaster", "ratio of p50");

    report("true",
           side_by_side(
               runs,
               [&](int) {
                 auto r = brindlex::ssh_exec(cfg, "true");
                 return r && r->exit_status == 0;
               },
               [&](int) { return master("true"); }),
           0.5);

    const std::string ls = "ls -la -- '" + dir + "'";
    report("ls -la (40 entries), ssh_exec",
           side_by_side(
               runs,
               [&](int) {
                 auto r = brindlex::ssh_exec(cfg, ls);
                 return r && r->exit_status == 0 && r->output.find("file-39.txt") != std::string::npos;
               },
               [&](int) { return master(ls); }),
           0.5);

    brindlex::ToolSet server(cfg);
    report("list_files tool",
           side_by_side(
               runs,
               [&](int) {
                 auto r = brindlex::test::run_to_end(list_files(server, {.path = dir}));
                 return r && !r->is_error && r->text.find("file-39.txt") != std::string::npos;
               },
               [&](int) { return master(ls); }),
           0.5);

    // The viewer, shown as the result tool shows a remote file; the client trades the one-time code for the cookie.
    std::string handoff;
    brindlex::viewer::set_browser_opener([&handoff](const std::string& t) -> brindlex::Result<void> {
      handoff = t;
      return {};
    });
    auto shown = brindlex::test::run_to_end(brindlex::viewer::show_files(
        {.remote_files = {{"big.bin", big, kBigSize, "application/octet-stream", true}},
         .config = brindlex::AppConfig::load()}));
    if (!shown) return fail("the viewer did not start: " + shown.error());
    auto url = brindlex::bench::parse_url(*shown, "");
    const std::string base = url.path == "/" ? "" : url.path;
    Viewer viewer(url.host, url.port);
    {
      auto open = brindlex::viewer::read_handoff_target(handoff);
      if (!open) return fail("no hand-off target");
      auto traded = viewer.get(brindlex::bench::parse_url(*open, "").path);
      std::string cookie(traded[bhttp::field::set_cookie]);
      viewer.set_cookie(cookie.substr(0, cookie.find(';')));
    }
    for (std::size_t piece : {64 * 1024ul, kMiB, 8 * kMiB}) {
      // Consecutive ranges, as a plugin reads a file, starting over at the end.
      const std::size_t count = kBigSize / piece;
      auto at = [&](int i) { return static_cast<std::size_t>(i) % count * piece; };
      auto dd = [&](int i) {
        return "bash -l -c " + brindlex::quote_word(fmt::format(
                                   "dd status=none bs=64K iflag=skip_bytes,count_bytes skip={} count={} -- if={}",
                                   at(i), piece, brindlex::quote_word(big)));
      };
      viewer.get(base + "/file/big.bin", fmt::format("bytes=0-{}", piece - 1));  // warm
      const int n = piece >= 8 * kMiB ? std::max(10, runs / 4) : runs;
      auto s = side_by_side(
          n,
          [&](int i) {
            auto r = viewer.get(base + "/file/big.bin", fmt::format("bytes={}-{}", at(i), at(i) + piece - 1));
            if (r.result() != bhttp::status::partial_content || r.body().size() != piece ||
                std::memcmp(r.body().data(), local.data() + at(i), piece) != 0) {
              std::fprintf(stderr, "range at %zu: HTTP %u, %zu bytes, %s\n", at(i), r.result_int(), r.body().size(),
                           r.body().size() == piece ? "different bytes" : "wrong size");
              return false;
            }
            return true;
          },
          [&](int i) { return master(dd(i)); });
      const std::string what =
          fmt::format("{} range through /file",
                      piece >= kMiB ? fmt::format("{} MiB", piece / kMiB) : fmt::format("{} KiB", piece / 1024));
      // Only the small range has a target of its own; large ones are measured as a stream against
      // `ssh cat` (bench/viewer_stream_bench.mjs).
      report(what.c_str(), s, piece < kMiB ? 0.5 : 0);
      std::printf("  %-30s %8.1f MiB/s at p50 (ControlMaster %.1f MiB/s)\n", "",
                  piece / double(kMiB) / s.first.p50_ms * 1e3, piece / double(kMiB) / s.second.p50_ms * 1e3);
    }

    {
      // The whole file on one channel: what the connection itself moves, without the viewer's
      // pieces and their commands.
      std::string into(kBigSize, '\0');
      const std::string cat = "cat -- '" + big + "'";
      auto s = side_by_side(
          std::max(3, runs / 20),
          [&](int) {
            auto r = brindlex::ssh_exec_into(cfg, cat, into);
            return r && r->exit_status == 0 && r->size == kBigSize && std::memcmp(into.data(), local.data(), kBigSize) == 0;
          },
          [&](int) { return master(cat); });
      report("256 MiB cat, one channel", s, 0);
      std::printf("  %-30s %8.1f MiB/s at p50 (ControlMaster %.1f MiB/s)\n", "", 256 / s.first.p50_ms * 1e3,
                  256 / s.second.p50_ms * 1e3);
    }

    std::vector<double> fresh;
    for (int i = 0; i < std::max(10, runs / 10); ++i)
      fresh.push_back(time_ms([&] { return run(ssh_cmd({target, "true"})) == 0; }));
    const Stats f = stats(fresh);
    std::vector<double> spawn;
    for (int i = 0; i < std::max(10, runs / 4); ++i)
      spawn.push_back(time_ms([&] { return run({"/bin/bash", "-c", "true"}) == 0; }));
    const Stats sp = stats(spawn);
    std::printf(
        "  (fresh ssh process `true` %.2f / %.2f; local spawn of bash -c true %.2f / %.2f: part of every remote "
        "command)\n",
        f.p50_ms, f.p95_ms, sp.p50_ms, sp.p95_ms);

    brindlex::ssh_exec(cfg, "rm -rf -- '" + dir + "'");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  end();
  return 0;
}
