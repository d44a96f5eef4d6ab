// Sequential "ping" and "tools/list" round trips against MCP servers spoken to over stdio
// (newline-delimited JSON-RPC). With more than one command it prints the first's requests/s over
// each other's. Run by hand:
//   BRINDLEX_BIN=build/brindlex build/bench/bench_stdio_bench [--pings N] [--lists N] \
//     -- build/brindlex --mcp-server -- build/bench/bench_floor_server stdio \
//     -- node bench/reference/stdio_server.mjs
// Every server runs in its own throw-away HOME, so it reads default settings.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.hpp"

using namespace brindlex::bench;

namespace {

struct Target {
  std::vector<std::string> argv;
  Summary ping, list;
};

long g_id = 0;

void round_trip(Child& child, const std::string& method) {
  const long id = ++g_id;
  child.write_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method));
  for (;;) {
    auto line = child.read_line();
    if (!line) throw std::runtime_error("the server ended its output");
    if (answers(*line, id)) return;
    if (line->find(fmt::format("\"id\":{}", id)) != std::string::npos)
      throw std::runtime_error("the server answered " + method + " with: " + line->substr(0, 300));
    // anything else (a notification) is skipped
  }
}

Summary measure(Child& child, const std::string& method, int count) {
  std::vector<double> lat;
  lat.reserve(std::size_t(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    round_trip(child, method);
    lat.push_back(micros(Clock::now() - t0));
  }
  return summarise(lat, std::chrono::duration<double>(Clock::now() - start).count());
}

void print(const std::string& method, const Summary& s) {
  fmt::print("  {:<11} requests={:<7} req/s={:<9.0f} p50={:.0f}us p99={:.0f}us\n", method, s.requests, s.per_second,
             s.p50_us, s.p99_us);
}

void run(Target& t, int pings, int lists) {
  TempDir home;
  Child child(t.argv, home.path());
  child.write_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  for (;;) {
    auto line = child.read_line();
    if (!line) throw std::runtime_error("the server ended its output before answering initialize");
    if (answers(*line, 0)) break;
  }
  child.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Warm-up (lets a JIT settle), not counted.
  for (int i = 0; i < 1000; ++i) round_trip(child, "ping");
  for (int i = 0; i < 100; ++i) round_trip(child, "tools/list");
  t.ping = measure(child, "ping", pings);
  t.list = measure(child, "tools/list", lists);
  child.stop();
  std::string cmd;
  for (auto& a : t.argv) cmd += (cmd.empty() ? "" : " ") + a;
  fmt::print("{}\n", cmd);
  print("ping", t.ping);
  print("tools/list", t.list);
}

}  // namespace

int main(int argc, char** argv) {
  int pings = 20000, lists = 2000;
  std::vector<Target> targets;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pings" && i + 1 < argc)
      pings = std::atoi(argv[++i]);
    else if (a == "--lists" && i + 1 < argc)
      lists = std::atoi(argv[++i]);
    else if (a == "--")
      targets.emplace_back();
    else if (!targets.empty())
      targets.back().argv.push_back(a);
    else {
      fmt::print(stderr, "usage: {} [--pings N] [--lists N] -- SERVER ARGS... [-- REFERENCE ARGS...]\n", argv[0]);
      return 2;
    }
  }
  std::erase_if(targets, [](const Target& t) { return t.argv.empty(); });
  if (targets.empty() || pings <= 0 || lists <= 0) {
    fmt::print(stderr, "usage: {} [--pings N] [--lists N] -- SERVER ARGS... [-- REFERENCE ARGS...]\n", argv[0]);
    return 2;
  }
  try {
    for (auto& t : targets) run(t, pings, lists);
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  // The first against each other one: a floor server (bench_floor_server stdio) gives the
  // fraction of the floor reached, the TS SDK server the factor over it.
  for (std::size_t i = 1; i < targets.size(); ++i) {
    std::string label;
    for (auto& a : targets[i].argv) label += (label.empty() ? "" : " ") + a;
    fmt::print("first / {}: requests/s ping {:.2f}x, tools/list {:.2f}x\n", label,
               targets[0].ping.per_second / targets[i].ping.per_second,
               targets[0].list.per_second / targets[i].list.per_second);
  }
  return 0;
}
