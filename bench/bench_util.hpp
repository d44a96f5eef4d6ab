// Shared pieces of the hand-run benchmarks: a child process on pipes, a kept-alive MCP-over-HTTP
// client, a throw-away HOME and latency summaries. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Supplies what the benchmarks need to drive a server and report on it. Child starts a process and
// exchanges newline-ended messages with it over pipes, often with a TempDir as its home, which
// then has to outlive it. McpHttpClient opens its session in the constructor and sends each later
// request over the same socket, waiting for the reply before returning, so one instance serves one
// thread at a time. Callers time these exchanges, may check a reply with answers, and pass the
// collected times to summarise for a rate and two percentiles.
extern char** environ;

namespace brindlex::bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The process's resident memory now, in KiB.
inline long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // The second number in statm is resident pages: with 4096-byte pages, 500 of them give 500 * 4 =
  // 2000 KiB. An unreadable file gives 0.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Summary {
  std::size_t requests = 0;
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Sorts `latencies_us` in place.
inline Summary summarise(std::vector<double>& latencies_us, double elapsed_s) {
  Summary s;
  std::sort(latencies_us.begin(), latencies_us.end());
  s.requests = latencies_us.size();
  s.per_second = elapsed_s > 0 ? double(s.requests) / elapsed_s : 0;
  auto pct = [&](double p) {
    // With 50 samples, p50 takes index 25 and p99 takes index 49 (49.5 cut down). The min keeps
    // the index inside the vector, and no samples give 0.
    return latencies_us.empty() ? 0.0 : latencies_us[std::min(latencies_us.size() - 1, std::size_t(p * latencies_us.size()))];
  };
  s.p50_us = pct(0.50);
  s.p99_us = pct(0.99);
  return s;
}

// True when `line` is the answer (a result, not an error) to request `id`.
inline bool answers(std::string_view line, long id) {
  const std::string key = "\"id\":" + std::to_string(id);
  for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    const auto after = at + key.size();
    // A digit here means a longer number: the key for id 1 also matches the start of "id":12, so
    // the search moves on.
    if (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after])))
      return line.find("\"result\"") != std::string_view::npos;
  }
  return false;
}

// A directory under /tmp removed on destruction, for running servers with default settings.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/brindlex-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process whose stdin and stdout are pipes to us; stderr is inherited. It runs with the
// caller's environment except HOME (and without XDG_CONFIG_HOME) when `home` is given.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& home) {
    if (argv.empty()) throw std::runtime_error("empty command");
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would
    // stop it from ever seeing end of input. The dup2 copies on 0 and 1 lack the flag and survive
    // the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (home && (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME="))) continue;
      env.emplace_back(v);
    }
    if (home) env.push_back("HOME=" + home->string());
    // These hold pointers into the strings of argv and env, so they are filled only once env has
    // stopped growing.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; while it held out[1], read_line would never reach end of
    // output.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // posix_spawnp returns its error number. The destructor does not run after a throwing
    // constructor, so the pipes are closed here.
    if (rc != 0) {
      close(to_);
      close(from_);
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }

  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_line(std::string_view text) {
    std::string buf(text);
    buf += '\n';
    for (std::size_t done = 0; done < buf.size();) {
      // A pipe may accept only part of the text, so the loop resumes at done.
      const ssize_t n = ::write(to_, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the server closed its input");
      done += std::size_t(n);
    }
  }

  // The next line from the child's stdout, without its newline; nullopt at end of output.
  std::optional<std::string> read_line() {
    for (;;) {
      // scanned_ marks how much of pending_ is known to hold no newline, so a long line arriving
      // in pieces is not searched from the start each time.
      if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = pending_.size();
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error counts as end of output too, and a last line without a newline is not
      // returned.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, std::size_t(n));
    }
  }

  // Closes its input, gives it two seconds to leave, then terminates it.
  void stop() {
    // finish() resets pid_, so the destructor does nothing after an explicit stop().
    if (pid_ <= 0) return;
    if (to_ >= 0) close(to_), to_ = -1;
    int status = 0;
    // 100 polls of 20 ms make the two seconds; the same wait follows SIGTERM before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return finish();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return finish();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    finish();
  }

 private:
  void finish() {
    pid_ = -1;
    if (from_ >= 0) close(from_), from_ = -1;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::size_t scanned_ = 0;
};

struct HttpEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/mcp";
  std::string token;
};

// "http://HOST:PORT/PATH" (plain HTTP only).
inline HttpEndpoint parse_url(std::string_view url, std::string token) {
  HttpEndpoint ep;
  ep.token = std::move(token);
  if (!url.starts_with("http://")) throw std::runtime_error("only http:// URLs are supported: " + std::string(url));
  url.remove_prefix(7);
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  ep.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) throw std::runtime_error("the URL names no port");
  ep.host = std::string(authority.substr(0, colon));
  ep.port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
  return ep;
}

// One MCP session over a single kept-alive connection: initialize and notifications/initialized
// on construction, DELETE on end().
class McpHttpClient {
 public:
  explicit McpHttpClient(HttpEndpoint ep) : socket_(io_), ep_(std::move(ep)) {
    // make_address accepts only a numeric address, so a host name throws here.
    socket_.connect({boost::asio::ip::make_address(ep_.host), ep_.port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    auto r = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    if (r.result_int() != 200) throw std::runtime_error("initialize answered HTTP " + std::to_string(r.result_int()));
    // Stays empty during initialize, so set_common adds the session header only to the requests
    // after it.
    session_ = std::string(r["mcp-session-id"]);
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  unsigned end() {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::delete_, ep_.path, 11};
    set_common(req);
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res.result_int();
  }

  boost::beast::http::response<boost::beast::http::string_body> post(const std::string& body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, ep_.path, 11};
    set_common(req);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    req.body() = body;
    // Derives Content-Length from the body, so it comes after the body is set.
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
  }

 private:
  template <class Req>
  void set_common(Req& req) {
    req.set(boost::beast::http::field::host, ep_.host);
    req.set(boost::beast::http::field::authorization, "Bearer " + ep_.token);
    if (!session_.empty()) req.set("mcp-session-id", session_);
  }

  // Declared before socket_, which is constructed from it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  // Kept across calls because a read may take in bytes beyond the current response.
  boost::beast::flat_buffer buffer_;
  HttpEndpoint ep_;
  std::string session_;
};

}  // namespace brindlex::bench
