#include "http/server.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/async_queue.hpp"
#include "base/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace brindlex::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  // Closes the connection when it waits for a request; a busy one closes after its response.
  void stop_if_idle() {
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      if (self->idle) {
        error_code ec;
        self->socket.cancel(ec);
      }
    });
  }

  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  bool idle = false;  // touched on the connection's strand only
};

Server::Server(tcp::acceptor acceptor, Handler handler, ServerOptions options)
    : acceptor_(std::move(acceptor)),
      strand_(asio::make_strand(acceptor_.get_executor())),
      handler_(std::move(handler)),
      options_(options) {}

Server::~Server() = default;

namespace {
void append_chunk(std::string& out, std::string piece) {
  if (piece.empty()) return;  // an empty chunk would end the body
  char size[24];
  char* end = std::to_chars(size, size + sizeof size - 2, piece.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.reserve(out.size() + (end - size) + piece.size() + 2);
  out.append(size, end);
  out += piece;
  out += "\r\n";
}

// Wakes serve() as connections end; one per server.
struct Ended {
  AsyncQueue<bool> queue;
};

// The answer to a request the server refuses before any handler runs.
Response refusal(bhttp::status status, std::string_view why) {
  Response r = make_response(status, std::string(why), "text/plain; charset=utf-8");
  r.message.keep_alive(false);
  r.message.prepare_payload();
  return r;
}

// 414 when the request line alone does not fit in the header limit, else 431: the fields do not.
bhttp::status header_limit_status(const bhttp::request_parser<bhttp::string_body>& parser,
                                  const boost::beast::flat_buffer& buffer, std::uint32_t limit) {
  if (!parser.get().target().empty()) return bhttp::status::request_header_fields_too_large;
  const auto data = buffer.data();
  const std::string_view held(static_cast<const char*>(data.data()), data.size());
  const size_t line_end = held.find('\n');
  return line_end != std::string_view::npos && line_end < limit ? bhttp::status::request_header_fields_too_large
                                                                : bhttp::status::uri_too_long;
}

// Why the request's Host fields make it unreadable (RFC 9112, 3.2), or none.
std::optional<std::string_view> host_fault(const Request& request) {
  const auto [first, last] = request.equal_range(bhttp::field::host);
  const auto count = std::distance(first, last);
  if (count > 1) return "Bad Request: more than one Host header";
  if (count == 0 && request.version() >= 11) return "Bad Request: no Host header";
  return std::nullopt;
}
}  // namespace

asio::awaitable<void> Server::serve() {
  auto self = shared_from_this();
  auto ended = std::make_shared<Ended>();
  {
    std::lock_guard lock(mutex_);
    all_closed_ = std::make_shared<std::function<void()>>([ended] { ended->queue.push_now(true); });
  }
  // The loop runs on the strand that stop() posts to, so a stop cannot slip between the check
  // and the next accept.
  co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
  while (open_connections() > 0) co_await ended->queue.pop();
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    if (stopping_) break;
    error_code ec;
    const auto& pool = options_.connection_executors;
    asio::any_io_executor target = pool.empty() ? asio::any_io_executor(asio::make_strand(acceptor_.get_executor()))
                                                : pool[next_executor_++ % pool.size()];
    tcp::socket socket = co_await acceptor_.async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;  // a connection that failed before it was accepted; keep listening
    }
    // Streamed answers go out as a header and small chunks; waiting to merge them costs 40 ms.
    socket.set_option(tcp::no_delay(true), ec);
    // Answers are first tried without waiting (see write_all); asynchronous operations are not affected.
    socket.non_blocking(true, ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      std::erase_if(connections_, [](const auto& w) { return w.expired(); });
      connections_.push_back(connection);
      ++open_;
    }
    auto ex = connection->socket.get_executor();
    asio::co_spawn(ex, run_connection(std::move(connection)), asio::detached);
  }
  error_code ec;
  acceptor_.close(ec);
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    error_code ec;
    self->acceptor_.cancel(ec);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : connections_)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->stop_if_idle();
}

size_t Server::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Server::connection_ended(Connection*) {
  std::shared_ptr<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    --open_;
    wake = all_closed_;
  }
  if (wake) (*wake)();
}

asio::awaitable<void> Server::run_connection(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  try {
    co_await serve_connection(c);
  } catch (const std::exception&) {
    // a failed connection only ends itself
  }
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_both, ec);
  c->socket.close(ec);
  connection_ended(c.get());
}

// Sends a refusal and closes: the sending side first, then what the client still sends is read
// and dropped for a while, so the close does not reset the connection under the answer.
asio::awaitable<void> Server::refuse(std::shared_ptr<Connection> c, Response response) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  co_await bhttp::async_write(c->socket, response.message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  auto drain = [&]() -> asio::awaitable<void> {
    char buf[4096];
    for (size_t total = 0; total < (1u << 20);) {
      error_code rec;
      total += co_await c->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
      if (rec) co_return;
    }
  };
  asio::steady_timer timer(c->socket.get_executor(), std::chrono::seconds(2));
  co_await (drain() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

// The next request, with its body; none when the connection is to end (it closed, failed, or
// was refused an unreadable request).
asio::awaitable<std::optional<Request>> Server::read_request(std::shared_ptr<Connection> c) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(options_.body_limit);
  parser.header_limit(options_.header_limit);
  error_code ec;
  c->idle = true;
  // A stop also cuts a request still being read: nothing new is taken once stopping.
  co_await bhttp::async_read_header(c->socket, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == bhttp::error::header_limit) {
    c->idle = false;
    const bhttp::status status = header_limit_status(parser, c->buffer, options_.header_limit);
    co_await refuse(c, refusal(status, status == bhttp::status::uri_too_long ? "URI Too Long"
                                                                              : "Request Header Fields Too Large"));
    co_return std::nullopt;
  }
  if (!ec && !parser.is_done()) co_await read_body(c, parser, ec);
  c->idle = false;
  if (ec == bhttp::error::body_limit) {
    co_await refuse(c, refusal(bhttp::status::payload_too_large, ""));
    co_return std::nullopt;
  }
  if (ec) co_return std::nullopt;
  Request request(parser.release());
  if (auto fault = host_fault(request)) {
    co_await refuse(c, refusal(bhttp::status::bad_request, *fault));
    co_return std::nullopt;
  }
  co_return request;
}

asio::awaitable<void> Server::read_body(std::shared_ptr<Connection> c, bhttp::request_parser<bhttp::string_body>& parser,
                                        error_code& ec) {
  // A client that waits for leave to send its body (curl does for larger ones) gets it now.
  auto expect = parser.get().find(bhttp::field::expect);
  if (expect != parser.get().end() && boost::beast::iequals(expect->value(), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(c->socket, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return;
  // The body has usually come with the header: parsed from the buffer here, it needs no trip
  // through the event loop.
  parser.eager(true);
  while (!parser.is_done() && c->buffer.size() > 0) {
    const size_t used = parser.put(c->buffer.data(), ec);
    c->buffer.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done())
    co_await bhttp::async_read(c->socket, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Response> Server::answer(Request& request) {
  try {
    co_return co_await handler_(request);
  } catch (const std::exception&) {
    co_return make_response(bhttp::status::internal_server_error);
  }
}

namespace {
// What a handler's watch on its connection has read, and whether it is over.
struct CloseWatch {
  bool stopping = false;  // on the connection's executor only
  std::string extra;      // the start of the client's next request, read meanwhile
  AsyncQueue<bool> done;
};

// Reads until the client closes the connection (or it fails), or until stopped.
asio::awaitable<void> watch_for_close(std::shared_ptr<tcp::socket> socket, std::shared_ptr<CloseWatch> watch,
                                      std::weak_ptr<ClientGone> gone) {
  constexpr size_t kMaxHeld = 1u << 20;  // beyond this the next request waits for its turn unwatched
  char buf[4096];
  while (!watch->stopping && watch->extra.size() < kMaxHeld) {
    error_code ec;
    const size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != asio::error::operation_aborted && !watch->stopping)
        if (auto signal = gone.lock()) signal->fire();
      co_return;
    }
    watch->extra.append(buf, n);
  }
}
}  // namespace

asio::awaitable<Response> Server::answer_watched(std::shared_ptr<Connection> c, Request& request, bool& gone) {
  // What the watch needs, on this frame: it can only start while the handler runs, and the
  // frame waits for it to end. Only a watch that starts costs allocations of its own.
  struct Local {
    Connection* connection;
    std::weak_ptr<ClientGone> signal;
    std::shared_ptr<CloseWatch> watch;  // set under the signal's lock
  } local{c.get(), {}, nullptr};
  auto signal = std::make_shared<ClientGone>([at = &local] {
    at->watch = std::make_shared<CloseWatch>();
    std::shared_ptr<tcp::socket> socket(at->connection->shared_from_this(), &at->connection->socket);
    asio::co_spawn(socket->get_executor(), watch_for_close(socket, at->watch, at->signal),
                   [watch = at->watch](std::exception_ptr) { watch->done.push_now(true); });
  });
  local.signal = signal;
  request.client_gone = signal;
  Response response = co_await answer(request);
  signal->end();
  request.client_gone.reset();
  if (auto watch = local.watch) {
    watch->stopping = true;
    error_code ec;
    c->socket.cancel(ec);
    co_await watch->done.pop();
    gone = signal->fired();
    if (!watch->extra.empty()) {
      auto dest = c->buffer.prepare(watch->extra.size());
      asio::buffer_copy(dest, asio::buffer(watch->extra));
      c->buffer.commit(watch->extra.size());
    }
  }
  co_return response;
}

asio::awaitable<void> Server::serve_connection(std::shared_ptr<Connection> c) {
  for (;;) {
    if (stopping_) break;
    auto request = co_await read_request(c);
    if (!request) break;
    bool gone = false;
    Response response = co_await answer_watched(c, *request, gone);
    if (gone) {
      if (response.stream) response.stream->abandon();
      break;
    }
    const bool keep = request->keep_alive() && !stopping_;
    const bool head_only = request->method() == bhttp::verb::head;
    response.message.version(request->version());
    if (!keep) response.message.keep_alive(false);
    const bool go_on = response.stream ? co_await write_stream(c, response, head_only)
                                       : co_await write_whole(c, response, head_only);
    if (!go_on || !keep) break;
  }
}

namespace {
// The status line and fields as they go on the wire.
std::string header_text(const bhttp::response_header<>& head) {
  bhttp::fields::writer writer(head, head.version(), head.result_int());
  const auto buffers = writer.get();
  std::string out(asio::buffer_size(buffers), '\0');
  asio::buffer_copy(asio::buffer(out), buffers);
  return out;
}

// Writes all of `buffers`. A short answer usually fits in the socket's buffer: sent at once on
// the non-blocking socket, it needs no trip through the event loop; the rest waits for room.
template <class Buffers>
asio::awaitable<void> write_all(tcp::socket& socket, const Buffers& buffers, error_code& ec) {
  std::size_t sent = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == asio::buffer_size(buffers)) co_return;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace

asio::awaitable<bool> Server::write_whole(std::shared_ptr<Connection> c, Response& response, bool head_only) {
  if (!head_only) {
    response.message.prepare_payload();
  } else if (!response.message.body().empty() || !response.message.has_content_length()) {
    // The headers of the GET answer; an empty body keeps the length its handler set.
    response.message.prepare_payload();
    response.message.body().clear();
  }
  error_code ec;
  if (response.message.chunked()) {
    co_await bhttp::async_write(c->socket, response.message, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  const std::string head = header_text(response.message.base());
  const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(response.message.body())};
  co_await write_all(c->socket, both, ec);
  co_return !ec;
}

// A streamed body goes out piece by piece while the socket is watched for the client going away:
// in chunks, or raw under the Content-Length its handler set. True when the connection may serve
// another request.
asio::awaitable<bool> Server::write_stream(std::shared_ptr<Connection> c, Response& response, bool head_only) {
  using namespace asio::experimental::awaitable_operators;
  auto& message = response.message;
  auto stream = response.stream;
  std::optional<std::uint64_t> left;  // bytes still owed under a Content-Length
  if (auto length = message.find(bhttp::field::content_length); length != message.end()) {
    std::uint64_t n = 0;
    const auto v = length->value();
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc{}) left = n;
  }
  if (!left) message.chunked(true);
  error_code ec;
  // The header and whatever pieces are ready go out in one write, the body's end with them. Large
  // pieces go as they are, beside each other, not copied together.
  constexpr std::size_t kJoined = 64 * 1024;
  // What one write gathers at most: a stream whose pieces are all ready still sends as it goes.
  constexpr std::size_t kGathered = 4u << 20;
  std::vector<std::string> out;
  out.push_back(header_text(message.base()));
  std::size_t gathered = 0;
  auto put = [&](std::string bytes) {
    if (bytes.empty()) return;
    gathered += bytes.size();
    if (!out.empty() && out.back().size() < kJoined && bytes.size() < kJoined) out.back() += bytes;
    else out.push_back(std::move(bytes));
  };
  std::vector<asio::const_buffer> buffers;
  auto write_out = [&](error_code& wec) -> asio::awaitable<void> {
    buffers.clear();
    for (const auto& part : out) buffers.push_back(asio::buffer(part));
    co_await write_all(c->socket, buffers, wec);
    // Let go of large pieces before asking for the next: a stream then holds less.
    std::vector<std::string>().swap(out);
    gathered = 0;
  };
  if (head_only) {
    stream->abandon();
    co_await write_out(ec);
    co_return !ec;
  }
  bool gone = false;
  bool ended = false;
  bool short_body = false;  // the stream ended before its Content-Length, or ran past it
  auto add = [&](std::optional<std::string> piece) {
    if (!piece) {
      ended = true;
      if (!left) put("0\r\n\r\n");
      else short_body = *left != 0;
      return;
    }
    if (!left) {
      std::string chunk;
      append_chunk(chunk, std::move(*piece));
      return put(std::move(chunk));
    }
    if (piece->size() > *left) {
      piece->resize(*left);
      short_body = true;
      ended = true;
      stream->abandon();
    }
    *left -= piece->size();
    put(std::move(*piece));
    if (*left == 0 && !ended) {
      ended = true;  // all that was promised; nothing more is asked for
      stream->abandon();
    }
  };
  auto gather = [&] {
    while (!ended && gathered < kGathered)
      if (auto ready = stream->try_next()) add(std::move(*ready));
      else return;
  };
  // A short answer is often whole already, or else once the tasks already queued on this thread
  // have run (deferred, they run before this continues): then it goes out in one write, with no
  // watcher started beside it.
  gather();
  if (!ended) {
    co_await asio::defer(c->socket.get_executor(), asio::use_awaitable);
    gather();
  }
  if (ended) {
    co_await write_out(ec);
    if (ec) stream->abandon();
    co_return !ec && !short_body;
  }
  std::string extra;
  auto write_body = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    gather();
    for (;;) {
      if (!out.empty()) {
        error_code wec;
        co_await write_out(wec);
        if (wec) {
          gone = true;
          stream->abandon();
          co_return;
        }
      }
      if (ended) co_return;
      auto piece = co_await stream->next();
      if (!piece && gone) co_return;
      add(std::move(piece));
      gather();
    }
  };
  auto watch_client = [&]() -> asio::awaitable<void> {
    char buf[1024];
    for (;;) {
      error_code rec;
      size_t n = co_await c->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
      if (rec) {
        if (rec != asio::error::operation_aborted) {
          gone = true;
          stream->abandon();
        }
        co_return;
      }
      extra.append(buf, n);
    }
  };
  try {
    co_await (write_body() || watch_client());
  } catch (const std::exception&) {
    gone = true;
    stream->abandon();
  }
  if (gone || short_body) co_return false;
  // What the client sent meanwhile is the start of its next request.
  if (!extra.empty()) {
    auto dest = c->buffer.prepare(extra.size());
    asio::buffer_copy(dest, asio::buffer(extra));
    c->buffer.commit(extra.size());
  }
  co_return true;
}

}  // namespace brindlex::http
