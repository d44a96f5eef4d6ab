#pragma once
// A small HTTP/1.1 server on Beast: a router with layers around its routes, and a listener that
// serves connections until it is stopped. Responses are whole, or streamed piece by piece (in
// chunks, or under a Content-Length given in advance); a streamed response learns when its
// client goes away.
#include <atomic>
#include <cstdint>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace brindlex::http {

namespace bhttp = boost::beast::http;

// Tells a handler that its client went away (closed or lost the connection) before the answer
// was written, so that work done only for that answer can stop. The server watches the
// connection only once a handler asks, and only while the handler runs. Thread-safe.
class ClientGone {
 public:
  // Runs `fn` once when the client goes away while the handler runs (at once when it already
  // has); never after the handler has returned. `fn` must not block.
  void on_gone(std::function<void()> fn);

  // The server's side: what starts the watch on the first on_gone(), firing, and ending it all.
  explicit ClientGone(std::function<void()> start_watch) : start_watch_(std::move(start_watch)) {}
  void fire();
  void end();  // the handler returned: callbacks are dropped, nothing fires any more
  bool fired() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> start_watch_;  // emptied once called
  std::vector<std::function<void()>> callbacks_;
  bool fired_ = false;
  bool ended_ = false;
};

// A request as read, with the log span that a layer may open for it and the path captures of
// the route that took it.
struct Request : bhttp::request<bhttp::string_body> {
  using Message = bhttp::request<bhttp::string_body>;
  Request() = default;
  explicit Request(Message&& m) : Message(std::move(m)) {}
  std::shared_ptr<const log::Span> span;  // none until a layer sets one
  // Captured path parts by name, percent-decoded (see Router).
  std::vector<std::pair<std::string, std::string>> params;
  // The capture of that name; empty when there is none.
  std::string_view param(std::string_view name) const;
  // Set by the server for the time its handler runs; none for requests made elsewhere.
  std::shared_ptr<ClientGone> client_gone;
  // ClientGone::on_gone of client_gone when there is one; otherwise `fn` never runs.
  void on_client_gone(std::function<void()> fn) const;
};

// The body of a streamed response, pulled piece by piece.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; none at the end of the body.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // A piece that is ready now without waiting (`next()`'s answer), or none when next() would wait.
  virtual std::optional<std::optional<std::string>> try_next() { return std::nullopt; }
  // The client went away or the write failed: next() must yield none from now on. Thread-safe.
  virtual void abandon() = 0;
};

struct Response {
  // Status, headers and, unless `stream` is set, the whole body.
  bhttp::response<bhttp::string_body> message;
  // When set, the body is sent from this stream and `message`'s body is ignored: in chunks, or,
  // when `message` carries a Content-Length, as it comes under that length (a stream that ends
  // short of it closes the connection, so the client sees a cut body, not a whole one).
  std::shared_ptr<BodyStream> stream;
};

// A response with a body and, when given, a Content-Type; nothing else.
Response make_response(bhttp::status status, std::string body = {}, std::string_view content_type = {});

// The request's path without its query, as sent ("/" when empty).
std::string request_path(const Request& request);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer gets the request and the rest of the chain.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// Routes by path. A path is either exact ("/api/files") or a pattern of segments where "{name}"
// captures one non-empty segment and a last "{*name}" the non-empty rest of the path, slashes
// included; captures are percent-decoded into Request::params, and one that does not decode
// into valid UTF-8 answers 400, as does any path holding an encoded NUL (file names end at one,
// so it would name another file). A path with no route answers 404, a path whose route does not
// take the method 405 with Allow; both with an empty body. A GET route also takes HEAD (the
// server then sends the headers without the body). Layers wrap all of it, fallbacks included.
class Router {
 public:
  void route(bhttp::verb method, std::string path, Handler handler);
  // Every method of the path goes to the handler.
  void route_any(std::string path, Handler handler);
  // Wraps everything added so far, layers included: the last layer added is the outermost.
  void layer(Layer layer);

  // The chain as one handler; the router must outlive it.
  Handler handler() const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> pattern;  // segments of a pattern path; empty for an exact path
    std::optional<bhttp::verb> method;  // none: any
    Handler handler;
  };
  enum class Match { no, yes, bad_capture };
  static Match match(const Route& route, std::string_view path, std::vector<std::pair<std::string, std::string>>& params);
  boost::asio::awaitable<Response> dispatch(Request& request) const;

  std::vector<Route> routes_;
  std::vector<Layer> layers_;
};

struct ServerOptions {
  size_t body_limit = 64u * 1024 * 1024;
  std::uint32_t header_limit = 8192;  // request line and header fields together
  // Connections are spread over these in turn, each of which must run on one thread; none: on
  // strands of the acceptor's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

// Serves HTTP/1.1 connections from a listening acceptor. A whole response goes out with the
// content-length of its body (0 for an empty one, whatever its handler set), except to HEAD: then
// without the body, and an empty body keeps the length its handler set; a streamed one to HEAD
// sends its headers and abandons the stream. Before any handler runs (RFC 9112): a request with
// two Host fields, or an HTTP/1.1 one without, answers 400; a request line over the header limit
// answers 414 and header fields over it 431, a body over its limit 413; each then closes.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(boost::asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions options = {});
  ~Server();

  // Accepts until stop(), then waits until every open connection has ended: idle ones are
  // closed at once, busy ones after their current response.
  boost::asio::awaitable<void> serve();
  // Thread-safe; harmless when repeated or called before serve().
  void stop();

  size_t open_connections() const;

 private:
  class Connection;
  friend class Connection;

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection);
  // Requests and their answers in turn until the connection is to end.
  boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<std::optional<Request>> read_request(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<void> read_body(std::shared_ptr<Connection> connection,
                                         bhttp::request_parser<bhttp::string_body>& parser,
                                         boost::system::error_code& ec);
  // The handler's answer; 500 when it throws.
  boost::asio::awaitable<Response> answer(Request& request);
  // answer(), with the connection watched for the client going away while the handler runs
  // when the handler asks (Request::on_client_gone). Sets `gone` when it went.
  boost::asio::awaitable<Response> answer_watched(std::shared_ptr<Connection> connection, Request& request,
                                                  bool& gone);
  // Each writes the answer; false when the connection cannot serve another request.
  boost::asio::awaitable<bool> write_whole(std::shared_ptr<Connection> connection, Response& response, bool head_only);
  boost::asio::awaitable<bool> write_stream(std::shared_ptr<Connection> connection, Response& response, bool head_only);
  boost::asio::awaitable<void> refuse(std::shared_ptr<Connection> connection, Response response);
  void connection_ended(Connection* connection);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Handler handler_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::shared_ptr<std::function<void()>> all_closed_;  // wakes serve() once stopping
  size_t open_ = 0;
  size_t next_executor_ = 0;  // on strand_
};

}  // namespace brindlex::http
