// The HTTP server on a real socket: requests it refuses before any handler runs (Host fields,
// header limits), streamed bodies sent under a Content-Length given in advance, and handlers
// told that their client went away.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/async_queue.hpp"
#include "http/server.hpp"
#include "mcp/raw_http.hpp"

namespace brindlex::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Yields the pieces given, then ends; records whether the server gave up on it.
class Pieces : public http::BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces, std::shared_ptr<std::atomic<bool>> abandoned)
      : pieces_(std::move(pieces)), abandoned_(std::move(abandoned)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (at_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[at_++];
  }
  void abandon() override { *abandoned_ = true; }

 private:
  std::vector<std::string> pieces_;
  size_t at_ = 0;
  std::shared_ptr<std::atomic<bool>> abandoned_;
};

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.route(bhttp::verb::get, "/hello", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::make_response(bhttp::status::ok, "hello");
    });
    // "/sized/{n}": three pieces of "abc" under a Content-Length of n.
    router_.route(bhttp::verb::get, "/sized/{n}", [this](http::Request& r) -> asio::awaitable<http::Response> {
      http::Response answer = http::make_response(bhttp::status::ok);
      answer.message.set(bhttp::field::content_length, std::string(r.param("n")));
      answer.stream = std::make_shared<Pieces>(std::vector<std::string>{"abc", "abc", "abc"}, abandoned_);
      co_return answer;
    });
    // "/wait": asks to hear of its client going away, then answers once the test lets it.
    router_.route(bhttp::verb::get, "/wait", [this](http::Request& r) -> asio::awaitable<http::Response> {
      r.on_client_gone([this] { gone_.set_value(); });
      entered_.push_now(true);
      co_await release_.pop();
      co_return http::make_response(bhttp::status::ok, "done");
    });
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_shared<http::Server>(std::move(acceptor), router_.handler());
    asio::co_spawn(io_, server_->serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    server_->stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_{2};
  http::Router router_;
  std::shared_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> gone_;
  AsyncQueue<bool> entered_, release_;
};

TEST_F(HttpServer, RefusesUnreadableRequestsWithTheirStatusThenCloses) {
  const std::string long_target = "/hello?" + std::string(9000, 'a');
  std::string many_fields;
  for (int i = 0; i < 200; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  struct Case {
    std::string name, request;
    unsigned status;
    bool closes;
  };
  const Case cases[] = {
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, true},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400, true},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", 200, true},
      {"one Host", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, false},
      {"request line over the limit", "GET " + long_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414, true},
      {"one field over the limit", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       431, true},
      {"fields over the limit together", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_fields + "\r\n", 431, true},
      {"an encoded NUL in the path", "GET /hello%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    conn.write(c.request);
    auto r = conn.read_response();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) EXPECT_EQ(r.body(), "hello") << c.name;
    if (c.closes) {
      EXPECT_TRUE(conn.closed_by_server()) << c.name;
    } else {
      conn.write(raw_request_text("GET", "/hello", {}));
      EXPECT_EQ(conn.read_response().body(), "hello") << c.name;
    }
  }
}

TEST_F(HttpServer, AStreamUnderAContentLengthGoesOutRawAndACutOneClosesTheConnection) {
  {
    // Whole: unchunked, and the connection serves the next request.
    RawConnection conn(port_);
    conn.write(raw_request_text("GET", "/sized/9", {}));
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body(), "abcabcabc");
    EXPECT_EQ(r.header("Content-Length"), "9");
    EXPECT_FALSE(r.has("Transfer-Encoding"));
    conn.write(raw_request_text("GET", "/hello", {}));
    EXPECT_EQ(conn.read_response().body(), "hello");
  }
  {
    // Promised less than the stream holds: what was promised, then nothing more is asked for.
    RawConnection conn(port_);
    conn.write(raw_request_text("GET", "/sized/4", {}));
    auto r = conn.read_response();
    EXPECT_EQ(r.body(), "abca");
    EXPECT_TRUE(*abandoned_);
  }
  {
    // Promised more than the stream holds: the body is cut and the connection closed, so the
    // client cannot take it for the whole file.
    RawConnection conn(port_);
    conn.write(raw_request_text("GET", "/sized/20", {}));
    EXPECT_EQ(conn.read_response().status, 0u);
    EXPECT_TRUE(conn.closed_by_server());
  }
  {
    // HEAD: the headers with the length, no body, and the stream given up.
    *abandoned_ = false;
    RawConnection conn(port_);
    conn.write(raw_request_text("HEAD", "/sized/9", {}));
    unsigned status = conn.read_stream_header();
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(conn.stream_header("Content-Length"), "9");
    EXPECT_TRUE(*abandoned_);
    conn.write(raw_request_text("GET", "/hello", {}));
    EXPECT_EQ(conn.read_response().body(), "hello");
  }
}

TEST_F(HttpServer, AHandlerHearsOfItsClientGoingAwayAndOnlyThen) {
  auto wait_entered = [this] {
    std::promise<void> in;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await entered_.pop();
      in.set_value();
    }, asio::detached);
    ASSERT_EQ(in.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  };
  auto gone = gone_.get_future();
  {
    // The client stays and sends its next request meanwhile: nothing fires, and that request
    // is answered after the first, on the same connection.
    RawConnection conn(port_);
    conn.write(raw_request_text("GET", "/wait", {}));
    wait_entered();
    conn.write(raw_request_text("GET", "/hello", {}));
    release_.push_now(true);
    EXPECT_EQ(conn.read_response().body(), "done");
    EXPECT_EQ(conn.read_response().body(), "hello");
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  // The client closes while the handler works: the handler hears of it before it answers.
  gone_ = std::promise<void>();
  gone = gone_.get_future();
  RawConnection conn(port_);
  conn.write(raw_request_text("GET", "/wait", {}));
  wait_entered();
  conn.close();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release_.push_now(true);
  // The server goes on serving.
  EXPECT_EQ(raw_http(port_, "GET", "/hello", {}).body(), "hello");
}

}  // namespace
}  // namespace brindlex::test
