#pragma once
// MCP's Streamable HTTP transport, server side, with sessions kept in memory: an "initialize"
// POST without a session header creates a session, whose id then travels in "mcp-session-id";
// requests are answered on "text/event-stream" streams, notifications and responses with 202.
// Each session is one Session (handshake + serving loop) over its own transport.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "http/server.hpp"
#include "mcp/server_handler.hpp"

namespace brindlex::mcp {

struct HttpTransportOptions {
  // A comment line on every open event stream at this interval, so idle streams stay open.
  std::chrono::milliseconds keep_alive{15000};
  // The reconnection delay announced at the start of every event stream.
  std::chrono::milliseconds retry{3000};
  // Client messages waiting for a session's serving loop; a POST waits while it is full.
  size_t queue_size = 16;
  // Where the sessions' tool calls run; by default where the sessions are served.
  boost::asio::any_io_executor tasks;
  // A session with no request and no open stream for this long is ended (clients that never
  // send DELETE would otherwise keep theirs for good), and beyond this many live sessions a new
  // one ends the least recently used. A request on an ended session gets 404, so its client
  // initializes again.
  std::chrono::milliseconds idle_limit{std::chrono::minutes(30)};
  size_t max_sessions = 1000;
};

// Builds the server handler of a new session; never fails.
using HandlerFactory = std::function<std::shared_ptr<const ServerHandler>()>;

class HttpSession;

class StreamableHttpService : public std::enable_shared_from_this<StreamableHttpService> {
 public:
  // Sessions are served on `executor`. Call close_all() before the service is dropped.
  static std::shared_ptr<StreamableHttpService> create(boost::asio::any_io_executor executor, HandlerFactory factory,
                                                       HttpTransportOptions options = {});

  // Answers one request to the endpoint (any method).
  boost::asio::awaitable<http::Response> handle(http::Request& request);

  // Ends every session (their open streams end) and refuses new ones. Thread-safe.
  void close_all();

  // Sessions in the store: created and not yet ended by DELETE, a dropped stream, a failed
  // handshake, the end of their serving loop or close_all().
  size_t session_count() const;

  StreamableHttpService(boost::asio::any_io_executor executor, HandlerFactory factory, HttpTransportOptions options);
  ~StreamableHttpService();

 private:
  boost::asio::awaitable<http::Response> handle_post(http::Request& request);
  boost::asio::awaitable<http::Response> handle_get(http::Request& request);
  http::Response handle_delete(http::Request& request);
  // The session named by the request's header, or the error response.
  std::shared_ptr<HttpSession> find_session(const http::Request& request, http::Response& error) const;
  std::shared_ptr<HttpSession> new_session();
  void session_ended(const std::shared_ptr<HttpSession>& session);
  void remove(const std::string& id);
  // Ends a session as DELETE does: out of the store, its serving loop and streams ended.
  void end(const std::shared_ptr<HttpSession>& session);
  // Ends the sessions idle past the limit.
  void expire_idle();
  boost::asio::awaitable<void> keep_alive_loop();

  boost::asio::any_io_executor executor_;
  HandlerFactory factory_;
  HttpTransportOptions options_;
  struct Ticker;
  std::shared_ptr<Ticker> ticker_;
  // Every request looks its session up; only opening and ending one writes.
  mutable std::shared_mutex mutex_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<HttpSession>> sessions_;
};

}  // namespace brindlex::mcp
