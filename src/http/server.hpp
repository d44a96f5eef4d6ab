#pragma once
// A small HTTP/1.1 server on Beast: a listener that serves connections until it is stopped, each
// request answered by a handler (a Router's, http/router.hpp). Responses are whole, or streamed
// piece by piece (in chunks, or under a Content-Length given in advance); a streamed response
// learns when its client goes away.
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
#include "http/router.hpp"

namespace brindlex::http {

namespace bhttp = boost::beast::http;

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
