// What the benchmarks of remote paths share: a test host of the benchmark's own, and per
// round-trip time asked for a link to it that Brindlex and OpenSSH's `ssh` both go through (a
// latency relay in front of the host's sshd, except at 0 ms, with a ControlMaster through it and
// Brindlex's settings pointed at it); timing of the two side by side; and one table of the rows.
// Header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http.hpp>

#include "bench_util.hpp"
#include "core/config.hpp"
#include "base/shell_escape.hpp"
#include "support/latency_relay.hpp"
#include "viewer/viewer.hpp"

extern char** environ;

namespace brindlex::bench {

// stdout of a local shell command line, trailing line feeds dropped, and its exit status.
inline std::pair<int, std::string> capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 65536> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Runs argv without a shell, input from `in`, output to `out`, errors dropped; the exit status.
inline int run(const std::vector<std::string>& args, const std::string& in = "/dev/null",
               const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Stats {
  double p50_ms = 0, p95_ms = 0;
};

inline Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The time `once` took; throws when its answer was wrong.
inline double time_ms(const std::function<bool()>& once) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!once()) throw std::runtime_error("a wrong answer");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// `ours` and `theirs` alternately, `runs` times each (given the run's index), so that load from
// other work on the machine falls on both.
inline std::pair<Stats, Stats> side_by_side(int runs, const std::function<bool(int)>& ours,
                                            const std::function<bool(int)>& theirs) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    try {
      a.push_back(time_ms([&] { return ours(i); }));
    } catch (const std::runtime_error&) {
      throw std::runtime_error("Brindlex's answer was wrong");
    }
    try {
      b.push_back(time_ms([&] { return theirs(i); }));
    } catch (const std::runtime_error&) {
      throw std::runtime_error("OpenSSH's answer was wrong");
    }
  }
  return {stats(a), stats(b)};
}

// `--rtt 0,40,100` (round-trip times in ms; 0 is loopback without a relay), taken out of argv;
// {0} when absent.
inline std::vector<int> take_rtts(int& argc, char** argv) {
  std::vector<int> rtts;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--rtt") continue;
    if (i + 1 >= argc) throw std::runtime_error("--rtt needs a list of milliseconds, e.g. 0,40,100");
    for (std::string_view list = argv[i + 1]; !list.empty();) {
      const auto comma = list.find(',');
      rtts.push_back(std::stoi(std::string(list.substr(0, comma))));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    std::copy(argv + i + 2, argv + argc + 1, argv + i);  // argv[argc] is the null pointer
    argc -= 2;
    --i;
  }
  if (rtts.empty()) rtts.push_back(0);
  return rtts;
}

// The runs for a case at `rtt_ms`: as asked on loopback, fewer where each costs round trips.
inline int runs_at(int rtt_ms, int runs) { return rtt_ms == 0 ? runs : std::clamp(runs, 5, 20); }

// The rows of a run, printed at its end as one table grouped by path: "| path | RTT | Brindlex |
// OpenSSH | ratio |", the ratio being Brindlex's median time over OpenSSH's.
class Table {
 public:
  explicit Table(int runs) {
    std::printf("Brindlex / ssh through a ControlMaster socket, %d runs each on loopback\n", runs);
  }
  void time(const std::string& path, int rtt_ms, const std::pair<Stats, Stats>& s) {
    add(path, rtt_ms, ms(s.first), ms(s.second), s.first.p50_ms / s.second.p50_ms);
  }
  // A transfer of `mib` MiB, shown as MiB/s at the median time.
  void rate(const std::string& path, int rtt_ms, double mib, const std::pair<Stats, Stats>& s) {
    add(path, rtt_ms, per_second(mib, s.first), per_second(mib, s.second), s.first.p50_ms / s.second.p50_ms);
  }

  void print() const {
    std::printf("\n| path | RTT | Brindlex | OpenSSH | ratio |\n|---|---|---|---|---|\n");
    for (const auto& path : order_)
      for (const auto& [rtt, row] : rows_.at(path)) std::printf("| %s | %d ms | %s |\n", path.c_str(), rtt, row.c_str());
    std::printf("(medians, p95 in brackets; ratio: Brindlex's median time over OpenSSH's)\n");
    std::fflush(stdout);
  }

 private:
  static std::string ms(const Stats& s) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f ms (%.1f)", s.p50_ms, s.p95_ms);
    return b;
  }
  static std::string per_second(double mib, const Stats& s) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f MiB/s", mib / s.p50_ms * 1e3);
    return b;
  }
  void add(const std::string& path, int rtt_ms, const std::string& ours, const std::string& theirs, double ratio) {
    char r[32];
    std::snprintf(r, sizeof r, "%.2fx", ratio);
    if (!rows_.contains(path)) order_.push_back(path);
    rows_[path][rtt_ms] = ours + " | " + theirs + " | " + r;
    std::printf("  %-48s %4d ms  %-24s %-24s %s\n", path.c_str(), rtt_ms, ours.c_str(), theirs.c_str(), r);
    std::fflush(stdout);
  }

  std::vector<std::string> order_;
  std::map<std::string, std::map<int, std::string>> rows_;
};

// A test host of the benchmark's own, keyed to a fresh folder that is also HOME (and holds
// Brindlex's settings), so that nothing of a test run or the user is touched; everything it
// started goes with it. Needs root (tests/support/testhost/testhost.sh).
class RemoteBench {
 public:
  // Both sides' way to the host at one round-trip time.
  struct Link {
    int rtt_ms = 0;
    std::uint16_t port = 0;  // where both connect: the relay's, or sshd's at 0 ms
    std::string ctl;         // the ControlMaster's socket
    std::vector<std::string> ssh_args;  // ssh and its options up to the destination, through the master
    std::string target;

    // argv of `command` through the master.
    std::vector<std::string> ssh(const std::string& command) const {
      auto a = ssh_args;
      a.push_back(target);
      a.push_back(command);
      return a;
    }
    // `command` through the master, its output to `out`: the exit status.
    int master(const std::string& command, const std::string& in = "/dev/null", const std::string& out = "/dev/null") const {
      return run(ssh(command), in, out);
    }
    // `command` through the master: the exit status and its output.
    std::pair<int, std::string> plain(const std::string& command) const {
      std::string line;
      for (const auto& a : ssh(command)) line += quote_word(a) + " ";
      return capture(line + "2>/dev/null");
    }
  };

  RemoteBench() {
    std::string work = (std::filesystem::temp_directory_path() / "brindlex-bench-XXXXXX").string();
    if (!::mkdtemp(work.data())) throw std::runtime_error("mkdtemp failed");
    work_ = work;
    ::setenv("HOME", work.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/.config").c_str(), 1);
    const std::string env_file = capture("bash " + quote_word(script_.string()) + " up " + quote_word(work)).second;
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    if (env("PORT").empty()) {
      down();
      throw std::runtime_error("the test host did not come up (run as root)");
    }
    settings.ssh_host = "127.0.0.1";
    settings.ssh_user = env("ACCOUNT_USER");
    settings.ssh_auth = SshAuth::key(env("KEY"));
  }

  ~RemoteBench() {
    for (const auto& [key, l] : links_) run({"ssh", "-S", l.ctl, "-O", "exit", l.target});
    relays_.clear();
    down();
  }
  RemoteBench(const RemoteBench&) = delete;
  RemoteBench& operator=(const RemoteBench&) = delete;

  // A value of the test host's environment file (PORT, KEY, ACCOUNT_USER, ACCOUNT_HOME, ...).
  std::string env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
  }
  const std::string& work() const { return work_; }
  const std::filesystem::path& script() const { return script_; }
  std::uint16_t host_port() const { return static_cast<std::uint16_t>(std::stoi(env("PORT"))); }

  // The link at `rtt_ms` to the sshd on `sshd_port` (the test host's when 0), made on first use:
  // a relay holding each chunk half the round trip in each direction (none at 0 ms) and an OpenSSH
  // ControlMaster through it, connected before any timing.
  const Link& link(int rtt_ms, std::uint16_t sshd_port = 0) {
    if (sshd_port == 0) sshd_port = host_port();
    if (auto it = links_.find({rtt_ms, sshd_port}); it != links_.end()) return it->second;
    Link l;
    l.rtt_ms = rtt_ms;
    l.port = sshd_port;
    if (rtt_ms > 0) {
      auto& relay = *relays_.emplace_back(std::make_unique<test::LatencyRelay>());
      l.port = relay.start(sshd_port, std::chrono::microseconds(rtt_ms * 500));
    }
    l.ctl = work_ + "/ctl-" + std::to_string(links_.size());
    l.target = env("ACCOUNT_USER") + "@127.0.0.1";
    l.ssh_args = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                  "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR", "-i", env("KEY"), "-p", std::to_string(l.port),
                  "-o", "ControlPath=" + l.ctl};
    auto start = l.ssh_args;
    for (const char* a : {"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-fN"}) start.push_back(a);
    start.push_back(l.target);
    if (run(start) != 0) throw std::runtime_error("the ControlMaster did not start on port " + std::to_string(l.port));
    return links_.emplace(std::pair{rtt_ms, sshd_port}, std::move(l)).first->second;
  }

  // `settings` pointed at the link, saved as Brindlex's settings file (the tools read it per call).
  AppConfig use(const Link& l) {
    AppConfig c = settings;
    c.ssh_port = l.port;
    if (auto saved = c.save(); !saved) throw std::runtime_error("cannot save settings: " + saved.error());
    return c;
  }

  // Brindlex's settings but the SSH port, which use() sets.
  AppConfig settings;

 private:
  void down() {
    capture("bash " + quote_word(script_.string()) + " down " + quote_word(work_) + " 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }

  std::filesystem::path script_ =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/support/testhost/testhost.sh";
  std::string work_;
  std::map<std::string, std::string> env_;
  std::list<std::unique_ptr<test::LatencyRelay>> relays_;
  std::map<std::pair<int, std::uint16_t>, Link> links_;
};

// One kept-alive HTTP/1.1 connection to the result viewer, as a browser holds it: made from the
// address show_files gave and the hand-off file it wrote, whose code it trades for the cookie.
class ViewerClient {
 public:
  // Has the viewer leave its hand-off files to this process rather than open a browser on them.
  static void take_handoffs() {
    viewer::set_browser_opener([](const std::string& file) -> Result<void> {
      last_handoff() = file;
      return {};
    });
  }

  // A client of the view that show_files (or a tool) put up at `shown_url` last.
  explicit ViewerClient(const std::string& shown_url) : socket_(io_) {
    const HttpEndpoint ep = parse_url(shown_url, "");
    base_ = ep.path == "/" ? "" : ep.path;
    host_ = ep.host + ":" + std::to_string(ep.port);
    socket_.connect({boost::asio::ip::make_address(ep.host), ep.port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    // Beast reads no more than the buffer's free room: without it, bodies come 512 bytes per
    // read, and the client, not the viewer, is what is measured.
    buffer_.reserve(1u << 20);
    auto open = viewer::read_handoff_target(last_handoff());
    if (!open) throw std::runtime_error("no hand-off target: " + open.error());
    auto traded = get(parse_url(*open, "").path);
    const std::string cookie(traded[boost::beast::http::field::set_cookie]);
    if (cookie.empty()) throw std::runtime_error("the viewer gave no cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }

  // GET `path` under the viewer's address (with a Range header unless empty), the body held whole.
  boost::beast::http::response<boost::beast::http::string_body> get(const std::string& path,
                                                                    const std::string& range = {},
                                                                    std::uint64_t body_limit = 64u << 20) {
    namespace bhttp = boost::beast::http;
    send_get(path, range);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(body_limit);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  // GET as get() does, with the body read as it comes into one buffer (as a download to disk
  // reads it) and handed on piece by piece with its offset: true when the answer has `status`,
  // every piece passed and the body had `size` bytes.
  bool get_streamed(const std::string& path, const std::string& range, boost::beast::http::status status,
                    std::uint64_t size, const std::function<bool(std::string_view piece, std::uint64_t at)>& check) {
    namespace bhttp = boost::beast::http;
    send_get(path, range);
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    bhttp::read_header(socket_, buffer_, parser);
    bool ok = parser.get().result() == status;
    std::vector<char> into(1u << 20);
    std::uint64_t at = 0;
    while (!parser.is_done()) {
      parser.get().body().data = into.data();
      parser.get().body().size = into.size();
      boost::system::error_code ec;
      bhttp::read(socket_, buffer_, parser, ec);
      if (ec && ec != bhttp::error::need_buffer) return false;
      const std::size_t n = into.size() - parser.get().body().size;
      if (n > 0 && ok) ok = check({into.data(), n}, at);
      at += n;
    }
    return ok && at == size;
  }

 private:
  void send_get(const std::string& path, const std::string& range) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, base_ + path, 11};
    req.set(bhttp::field::host, host_);
    if (!cookie_.empty()) req.set(bhttp::field::cookie, cookie_);
    if (!range.empty()) req.set(bhttp::field::range, range);
    bhttp::write(socket_, req);
  }

  static std::string& last_handoff() {
    static std::string file;
    return file;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string base_, host_, cookie_;
};

}  // namespace brindlex::bench
