/*
 * Runs a small HTTP server on one background thread, with a coroutine for each connection. A
 * request is parsed, recorded, answered by the handler or the route table, and written back,
 * perhaps after a delay. Tests call in from other threads, so a mutex guards the handler, routes
 * and recorded requests, while the sockets belong to the server thread. Construction starts the
 * server, and stop() must finish before the state goes away.
 */
#include "support/http_stub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace brindlex::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7f
  // can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct Route {
  std::string method, path;
  StubResponse response;
};

}  // namespace

std::string StubRequest::path() const { return target.substr(0, target.find('?')); }

std::string StubRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

StubResponse StubResponse::json(unsigned status, std::string body) {
  return StubResponse{status, {{"Content-Type", "application/json"}}, std::move(body), {}, std::nullopt};
}

StubResponse StubResponse::text(unsigned status, std::string body) {
  return StubResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), {}, std::nullopt};
}

struct HttpStub::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards handler, routes, requests, stopped
  Handler handler;
  std::vector<Route> routes;
  std::vector<StubRequest> requests;
  bool stopped = false;

  std::set<std::shared_ptr<tcp::socket>> live;  // touched on the server thread only

  // The request is recorded before it is answered, so it counts even if the handler throws. The
  // handler is copied and called with the mutex released, so it may itself use requests() or
  // set_handler() without deadlock.
  StubResponse answer(const StubRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      h = handler;
      if (!h) {
        for (const auto& r : routes)
          if (r.method == req.method && r.path == req.path()) return r.response;
        return StubResponse::text(404, "no route");
      }
    }
    try {
      return h(req);
    } catch (const std::exception& e) {
      return StubResponse::text(500, std::string("stub handler threw: ") + e.what());
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    live.insert(socket);
    // Lives outside the loop because a read may take in the start of the next request; those bytes
    // must be kept for the next round.
    boost::beast::flat_buffer buffer;
    try {
      while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(512u * 1024 * 1024);
        co_await http::async_read(*socket, buffer, parser, asio::use_awaitable);
        auto& msg = parser.get();
        StubRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = msg.body();
        bool keep_alive = msg.keep_alive();

        StubResponse res = answer(req);
        // The handler has already run by now, so its effects are visible before the wait ends. The
        // timer suspends this connection only; others go on.
        if (res.delay.count() > 0) {
          asio::steady_timer timer(io, res.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        if (res.raw) {
          co_await asio::async_write(*socket, asio::buffer(*res.raw), asio::use_awaitable);
          break;
        }
        http::response<http::string_body> out;
        out.version(11);
        out.result(res.status);
        // insert() keeps repeated headers of one name, where set() would replace the earlier one.
        for (const auto& [k, v] : res.headers) out.insert(k, v);
        out.body() = std::move(res.body);
        out.keep_alive(keep_alive);
        // Must follow the body, since it derives Content-Length from it.
        out.prepare_payload();
        co_await http::async_write(*socket, out, asio::use_awaitable);
        if (!keep_alive) break;
      }
    } catch (const std::exception&) {
      // The peer went away or sent garbage: drop the connection.
    }
    boost::system::error_code ec;
    // The error_code overloads do not throw if the peer or stop() has already closed the socket.
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
    live.erase(socket);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      // A closed acceptor means stop() was called and ends the loop; after other errors the server
      // goes on accepting.
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Binding to port 0 lets the system pick a free port. Listening begins before the thread starts,
  // so a client may connect as soon as the constructor returns. The port is not written again,
  // which is why port() reads it without the lock.
  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Closing is posted to the server thread because only that thread may touch the sockets. The
  // wait keeps `closed` alive until the posted function has used it, and the mutex is released
  // first because answer() may need it. Do not call this from a handler: the server thread would
  // wait for itself. A second call returns at once.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
    }
    std::promise<void> closed;
    asio::post(io, [this, &closed] {
      boost::system::error_code ec;
      acceptor.close(ec);
      // Sockets are closed but not erased here, so the loop's iterators stay valid.
      for (const auto& s : live) {
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
      }
      closed.set_value();
    });
    closed.get_future().wait();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

HttpStub::HttpStub() : impl_(std::make_unique<Impl>()) { impl_->start(); }

HttpStub::HttpStub(Handler handler) : impl_(std::make_unique<Impl>()) {
  // Set before start(), so no lock is needed and the first request already finds it.
  impl_->handler = std::move(handler);
  impl_->start();
}

HttpStub::~HttpStub() { stop(); }

void HttpStub::route(std::string method, std::string path, StubResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(response)});
}

// A call already running finishes with its own copy of the old handler. An empty handler brings
// the route table back into use.
void HttpStub::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::uint16_t HttpStub::port() const { return impl_->port; }

std::string HttpStub::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpStub::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void HttpStub::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

void HttpStub::stop() { impl_->stop(); }

}  // namespace brindlex::test
