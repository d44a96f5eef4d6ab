// The floor for the MCP transport benchmarks: the least a server does to answer their requests
// with the bytes Brindlex answers them with. It reads a request, finds its id and method, and
// writes Brindlex's answer to that method (fetched once at start from BRINDLEX_BIN --mcp-server)
// with the id put in; no JSON is parsed or built per request.
//   BRINDLEX_BIN=build/brindlex build/bench/bench_floor_server stdio
//   BRINDLEX_BIN=build/brindlex build/bench/bench_floor_server http   (prints {"url","token"} first)
// Over HTTP it is a keep-alive HTTP/1.1 server on Boost.Asio and Beast, with one event loop per
// core as the daemon has, answering a POST as the daemon does (an event stream holding the answer).
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "base/platform.hpp"

using namespace brindlex::bench;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kMarkId = "7777777";

// An answer as the text before and after its id.
struct Canned {
  std::string before, after;
  std::string with(std::string_view id) const { return before + std::string(id) + after; }
};

std::map<std::string, Canned, std::less<>> fetch_answers() {
  const char* bin = std::getenv("BRINDLEX_BIN");
  if (!bin) throw std::runtime_error("set BRINDLEX_BIN to the built brindlex binary");
  TempDir home;
  Child child({bin, "--mcp-server"}, home.path());
  std::map<std::string, Canned, std::less<>> answers;
  auto ask = [&](const std::string& method, const std::string& params) {
    child.write_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"{}}})", kMarkId, method, params));
    const std::string key = "\"id\":" + std::string(kMarkId);
    for (;;) {
      auto line = child.read_line();
      if (!line) throw std::runtime_error("brindlex ended its output");
      const auto at = line->find(key);
      if (at == std::string::npos) continue;
      answers[method] = {line->substr(0, at + 5), line->substr(at + key.size())};
      return;
    }
  };
  ask("initialize",
      R"(,"params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");
  child.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ask("ping", "");
  ask("tools/list", "");
  child.stop();
  return answers;
}

// The JSON text of the value after `"key":` (a number, or a string without escapes); empty when
// the message has none.
std::string_view member(std::string_view message, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  auto at = message.find(pattern);
  if (at == std::string_view::npos) return {};
  at += pattern.size();
  while (at < message.size() && message[at] == ' ') ++at;
  auto end = at;
  if (end < message.size() && message[end] == '"')
    end = message.find('"', end + 1) + 1;
  else
    while (end < message.size() && message[end] != ',' && message[end] != '}') ++end;
  return message.substr(at, end - at);
}

// The answer line to one request line; empty for a notification or an unknown method.
std::string answer(const std::map<std::string, Canned, std::less<>>& answers, std::string_view request) {
  const auto id = member(request, "id");
  auto method = member(request, "method");
  if (id.empty() || method.size() < 2) return {};
  auto it = answers.find(method.substr(1, method.size() - 2));
  return it == answers.end() ? std::string() : it->second.with(id);
}

int serve_stdio(const std::map<std::string, Canned, std::less<>>& answers) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    std::string out;
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (auto a = answer(answers, std::string_view(pending).substr(start, nl - start)); !a.empty()) out += a + "\n";
      start = nl + 1;
    }
    pending.erase(0, start);
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t w = ::write(1, out.data() + done, out.size() - done);
      if (w <= 0) return 1;
      done += static_cast<std::size_t>(w);
    }
  }
}

asio::awaitable<void> connection(tcp::socket socket, const std::map<std::string, Canned, std::less<>>& answers,
                                 const std::string& bearer) {
  socket.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      co_await bhttp::async_read(socket, buffer, req, asio::use_awaitable);
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      if (req[bhttp::field::authorization] != bearer) {
        res.result(bhttp::status::unauthorized);
      } else if (req.method() == bhttp::verb::post) {
        const std::string line = answer(answers, req.body());
        if (line.empty()) {
          res.result(bhttp::status::accepted);
        } else {
          res.set(bhttp::field::content_type, "text/event-stream");
          res.set(bhttp::field::cache_control, "no-cache");
          res.set(bhttp::field::connection, "keep-alive");
          const std::string session(req["mcp-session-id"]);
          res.set("mcp-session-id", session.empty() ? "0123456789abcdef0123456789abcdef" : session);
          res.body() = "retry: 3000\n\nevent: message\ndata: " + line + "\n\n";
          res.chunked(true);
        }
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await bhttp::async_write(socket, res, asio::use_awaitable);
      if (!req.keep_alive()) co_return;
    }
  } catch (const std::exception&) {
    // the client went away
  }
}

int serve_http(const std::map<std::string, Canned, std::less<>>& answers) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    busy.push_back(asio::make_work_guard(*loops.back()));
  }
  tcp::acceptor acceptor(*loops[0], {asio::ip::make_address("127.0.0.1"), 0});
  const std::string token = "floor-token";
  const std::string bearer = "Bearer " + token;
  std::printf("{\"url\":\"http://127.0.0.1:%u/mcp\",\"token\":\"%s\"}\n", acceptor.local_endpoint().port(),
              token.c_str());
  std::fflush(stdout);
  asio::co_spawn(
      *loops[0],
      [&]() -> asio::awaitable<void> {
        for (std::size_t next = 0;; ++next) {
          auto& loop = *loops[next % loops.size()];
          tcp::socket socket = co_await acceptor.async_accept(loop, asio::use_awaitable);
          asio::co_spawn(loop, connection(std::move(socket), answers, bearer), asio::detached);
        }
      },
      asio::detached);
  // Ends with its input, as the benchmark stops it.
  std::thread stdin_watch([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (auto& l : loops) l->stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&, i] { loops[i]->run(); });
  loops[0]->run();
  for (auto& w : workers) w.join();
  stdin_watch.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "stdio" && mode != "http") {
    std::fprintf(stderr, "usage: %s stdio|http\n", argv[0]);
    return 2;
  }
  // The daemon's allocator settings: the two then differ in the work they do per request, not in
  // how their memory is kept.
  if (mode == "http") brindlex::platform::allocator_arena_per_core();
  try {
    const auto answers = fetch_answers();
    return mode == "stdio" ? serve_stdio(answers) : serve_http(answers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
