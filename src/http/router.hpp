#pragma once
// Requests and responses as handlers see them, and the router that takes a request to its
// handler through the layers around it. The server (http/server.hpp) reads and writes them.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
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

}  // namespace brindlex::http
