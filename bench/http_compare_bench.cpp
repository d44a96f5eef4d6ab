// Requests/s and latency percentiles of "ping" and "tools/list" over MCP Streamable HTTP at 1 and
// 50 concurrent sessions (each a client on its own kept-alive connection), for several servers,
// with the first's requests/s over each other's. Run by hand:
//   BRINDLEX_BIN=build/brindlex build/bench/bench_http_compare_bench [--seconds S] \
//     -- build/tests/brindlex_daemon_harness -- build/bench/bench_floor_server http \
//     -- node bench/reference/http_server.mjs
// Each command runs in its own throw-away HOME and must print one JSON line {"url","token",...}
// first. "--url URL --token TOKEN" in place of "-- COMMAND..." benchmarks a running server;
// "--case ping@50" runs that case alone (to profile or count a server's work while it runs).
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"

using namespace brindlex::bench;

namespace {

constexpr int kSessionCounts[] = {1, 50};
const char* const kMethods[] = {"ping", "tools/list"};

struct Target {
  std::vector<std::string> argv;
  std::string url, token;
  std::string label;
  Summary results[2][2];  // [method][session count]
};

Summary run_case(const HttpEndpoint& ep, const std::string& method, int sessions, double seconds) {
  std::vector<std::vector<double>> latencies(sessions);
  std::vector<std::unique_ptr<McpHttpClient>> clients;
  for (int i = 0; i < sessions; ++i) clients.push_back(std::make_unique<McpHttpClient>(ep));
  // Warm-up (lets a JIT settle), not counted.
  for (auto& c : clients)
    for (int n = 0; n < 20; ++n) c->post(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", n + 1, method));
  std::atomic<bool> go{false};
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      for (long id = 100; Clock::now() < end; ++id) {
        const std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method);
        const auto t0 = Clock::now();
        auto res = clients[i]->post(body);
        const auto t1 = Clock::now();
        if (res.result_int() != 200 || !answers(res.body(), id)) {
          ++failures;
          return;
        }
        latencies[i].push_back(micros(t1 - t0));
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : clients) c->end();
  if (failures) throw std::runtime_error(fmt::format("{} session(s) got a wrong answer to {}", failures.load(), method));
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return summarise(all, elapsed);
}

void run(Target& t, double seconds, const std::string& only) {
  std::optional<TempDir> home;
  std::unique_ptr<Child> child;
  if (!t.argv.empty()) {
    home.emplace();
    child = std::make_unique<Child>(t.argv, home->path());
    auto line = child->read_line();
    if (!line) throw std::runtime_error("the server printed no address");
    auto j = nlohmann::json::parse(*line);
    if (!j.contains("url")) throw std::runtime_error("the server did not start: " + *line);
    t.url = j["url"].get<std::string>();
    t.token = j["token"].get<std::string>();
    for (auto& a : t.argv) t.label += (t.label.empty() ? "" : " ") + a;
  } else {
    t.label = t.url;
  }
  const HttpEndpoint ep = parse_url(t.url, t.token);
  fmt::print("{} at {}\n", t.label, t.url);
  for (int m = 0; m < 2; ++m)
    for (int s = 0; s < 2; ++s) {
      if (!only.empty() && only != fmt::format("{}@{}", kMethods[m], kSessionCounts[s])) continue;
      const Summary r = t.results[m][s] = run_case(ep, kMethods[m], kSessionCounts[s], seconds);
      fmt::print("  {:<11} sessions={:<3} requests={:<8} req/s={:<9.0f} p50={:.0f}us p99={:.0f}us\n", kMethods[m],
                 kSessionCounts[s], r.requests, r.per_second, r.p50_us, r.p99_us);
      std::fflush(stdout);
    }
  if (child) child->stop();
}

int usage(const char* self) {
  fmt::print(stderr, "usage: {} [--seconds S] [--case METHOD@SESSIONS] (-- COMMAND ARGS... | --url URL --token TOKEN)...\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  std::string only;  // one case, as "ping@50": for profiling a server while it runs
  std::vector<Target> targets;
  bool in_command = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      targets.emplace_back();
      in_command = true;
    } else if (in_command) {
      targets.back().argv.push_back(a);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--url" && i + 1 < argc) {
      targets.emplace_back().url = argv[++i];
    } else if (a == "--token" && i + 1 < argc && !targets.empty()) {
      targets.back().token = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  std::erase_if(targets, [](const Target& t) { return t.argv.empty() && t.url.empty(); });
  if (targets.empty() || seconds <= 0) return usage(argv[0]);
  try {
    for (auto& t : targets) run(t, seconds, only);
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  // The first against each other one: a floor server (bench_floor_server http) gives the
  // fraction of the floor reached, the TS SDK server the factor over it.
  for (std::size_t i = 1; i < targets.size(); ++i) {
    fmt::print("first / {}: requests/s", targets[i].label);
    for (int m = 0; m < 2; ++m)
      for (int s = 0; s < 2; ++s)
        if (targets[i].results[m][s].per_second > 0)
          fmt::print(" {}@{} {:.2f}x", kMethods[m], kSessionCounts[s],
                     targets[0].results[m][s].per_second / targets[i].results[m][s].per_second);
    fmt::print("\n");
  }
  return 0;
}
