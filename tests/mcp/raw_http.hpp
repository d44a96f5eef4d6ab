#pragma once
// A raw HTTP/1.1 client for tests: requests written byte for byte (odd headers included), whole
// responses read with Beast, event streams read as they arrive.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brindlex::test {

using RawHeaders = std::vector<std::pair<std::string, std::string>>;

inline std::string raw_request_text(const std::string& method, const std::string& target, const RawHeaders& headers,
                                    const std::string& body = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

struct RawResponse {
  unsigned status = 0;
  boost::beast::http::response<boost::beast::http::string_body> message;
  std::string body() const { return message.body(); }
  std::string header(const std::string& name) const {
    auto it = message.find(name);
    return it == message.end() ? std::string() : std::string(it->value());
  }
  bool has(const std::string& name) const { return message.find(name) != message.end(); }
};

// One connection; every read gives up after `timeout`.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
      : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void write(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // A whole response (Content-Length or chunked).
  RawResponse read_response() {
    RawResponse r;
    boost::system::error_code ec;
    boost::beast::http::read(socket_, buffer_, r.message, ec);
    if (!ec) r.status = r.message.result_int();
    return r;
  }

  // The header of a streamed response; its body is then read with read_until().
  unsigned read_stream_header() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    boost::system::error_code ec;
    boost::beast::http::read_header(socket_, buffer_, *parser_, ec);
    if (ec) return 0;
    return parser_->get().result_int();
  }
  std::string stream_header(const std::string& name) const {
    auto it = parser_->get().find(name);
    return it == parser_->get().end() ? std::string() : std::string(it->value());
  }

  // Body bytes of the streamed response until `needle` has been seen or the stream ends or
  // times out (or, with `within`, that much time has passed: keep-alives would hold off the
  // timeout for good); everything read so far.
  std::string read_until(const std::string& needle,
                         std::chrono::milliseconds within = std::chrono::hours(24)) {
    const auto start = std::chrono::steady_clock::now();
    while (stream_text_.find(needle) == std::string::npos) {
      if (parser_->is_done() || std::chrono::steady_clock::now() - start > within) break;
      char buf[4096];
      parser_->get().body().data = buf;
      parser_->get().body().size = sizeof buf;
      boost::system::error_code ec;
      boost::beast::http::read_some(socket_, buffer_, *parser_, ec);
      stream_text_.append(buf, sizeof buf - parser_->get().body().size);
      if (ec && ec != boost::beast::http::error::need_buffer) break;
    }
    return stream_text_;
  }
  // Whether the stream ended (its last chunk arrived).
  bool stream_done() const { return parser_ && parser_->is_done(); }

  // Whether the server closed the connection (reads nothing more within the timeout: false).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  std::string stream_text_;
};

// One request on a fresh connection, its whole response.
inline RawResponse raw_http(std::uint16_t port, const std::string& method, const std::string& target,
                            const RawHeaders& headers, const std::string& body = {}) {
  RawConnection c(port);
  c.write(raw_request_text(method, target, headers, body));
  return c.read_response();
}

}  // namespace brindlex::test
