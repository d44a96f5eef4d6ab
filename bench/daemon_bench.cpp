// Requests per second and latency percentiles of the MCP daemon for "ping" and "tools/list", with
// 1 and 50 concurrent sessions, each a client on its own kept-alive connection. Run by hand:
//   cmake --build build --target bench_daemon_bench && build/bench/bench_daemon_bench [seconds]
// It starts its own daemon in a throw-away HOME.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.hpp"
#include "bench_util.hpp"
#include "server/daemon.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using brindlex::bench::rss_kib;

namespace {

// Measures a daemon started by main with clients in this same process. main points HOME at a
// temporary directory, starts the daemon, waits for it to settle, and passes its port and token to
// run_case for the timed cases and then to load for a check under many sessions. Each Client opens
// a session when constructed and is used by one thread at a time, since its socket and buffer
// carry one exchange after another. The threads share only counters, a start flag and separate
// latency vectors, which are merged after joining.
class Client {
 public:
  Client(std::uint16_t port, std::string token) : socket_(io_), token_(std::move(token)) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // Without this, small writes could be held back to be merged, which would distort the
    // latencies.
    socket_.set_option(asio::ip::tcp::no_delay(true));
    auto r = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    session_ = std::string(r["mcp-session-id"]);
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Ends the session.
  unsigned end() {
    bhttp::request<bhttp::string_body> req{bhttp::verb::delete_, "/mcp", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token_);
    req.set("mcp-session-id", session_);
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    return res.result_int();
  }

  bhttp::response<bhttp::string_body> post(const std::string& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/mcp", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token_);
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::accept, "application/json, text/event-stream");
    if (!session_.empty()) req.set("mcp-session-id", session_);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    return res;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string token_;
  std::string session_;
};

void run_case(const brindlex::McpServerInfo& info, const std::string& method, int sessions, double seconds) {
  // One vector per thread, so recording a latency needs no lock.
  std::vector<std::vector<double>> latencies(sessions);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Client>> clients;
  // Sessions are opened before the clock starts, so their setup is not in the figures.
  for (int i = 0; i < sessions; ++i) clients.push_back(std::make_unique<Client>(info.bound_port, info.token));
  const auto deadline_span = std::chrono::duration<double>(seconds);
  Clock::time_point start;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // The deadline stops new requests only; one already sent is finished and counted, so elapsed
      // can exceed `seconds`.
      const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(deadline_span);
      for (long id = 1; Clock::now() < end; ++id) {
        const std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method);
        // The body is built before this point, so only the exchange is timed.
        auto t0 = Clock::now();
        auto res = clients[i]->post(body);
        auto t1 = Clock::now();
        // Ends the whole process, so no figures are printed for a case with a failed request.
        if (res.result_int() != 200) std::abort();
        latencies[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  // Taken before the flag is raised, so no request can precede it.
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  fmt::print("{:<11} sessions={:<3} requests={:<8} req/s={:<10.0f} p50={:.0f}us p99={:.0f}us\n", method, sessions,
             all.size(), all.size() / elapsed, pct(0.50), pct(0.99));
}


// 200 sessions at once, 100 requests each; every answer must carry its request's id.
void load(const brindlex::McpServerInfo& info) {
  constexpr int kSessions = 200, kRequests = 100;
  // This covers the whole process, so the client threads' memory counts as well as the daemon's.
  const long before = rss_kib();
  std::atomic<long> matched{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      Client client(info.bound_port, info.token);
      for (int n = 1; n <= kRequests; ++n) {
        // Ids stay distinct across sessions while kRequests is below 1000: session 3 uses 3001 to
        // 3100.
        const long id = long(i) * 1000 + n;
        auto res = client.post(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, n % 2 ? "ping" : "tools/list"));
        // The comma after the id rules out a longer number, and requiring "result" next makes an
        // error answer count as wrong.
        if (res.body().find(fmt::format("\"id\":{},\"result\"", id)) != std::string::npos)
          ++matched;
        else
          ++wrong;
      }
      // A failed session end adds to `wrong` too, so the two counters can sum to more than 200 *
      // 100 = 20000.
      if (client.end() != 200) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fmt::print("load: {} sessions x {} requests: {} answers matched, {} wrong; RSS {} KiB before, {} KiB after\n",
             kSessions, kRequests, matched.load(), wrong.load(), before, rss_kib());
}

}  // namespace

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();  // as the program does at start
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  char tmpl[] = "/tmp/brindlex-bench-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  // Set before the daemon starts, so that code reading HOME from then on finds the temporary
  // directory.
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  {
    auto daemon = brindlex::McpDaemonHandle::start(0);
    // Waits at most 200 * 20 ms = 4 seconds.
    for (int i = 0; i < 200 && !daemon.is_settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto info = daemon.info();
    if (!info) {
      fmt::print(stderr, "the daemon did not start\n");
      return 1;
    }
    fmt::print("daemon at {}\n", info->url);
    for (const char* method : {"ping", "tools/list"})
      for (int sessions : {1, 50}) run_case(*info, method, sessions, seconds);
    load(*info);
    load(*info);  // a second round shows whether memory keeps growing
  }
  // The daemon handle's block has closed by now, so it is destroyed before its home is deleted.
  std::filesystem::remove_all(home);
  return 0;
}
