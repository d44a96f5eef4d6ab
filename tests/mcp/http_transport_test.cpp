/*
 * Drives the MCP service over real loopback sockets and checks its status codes, headers, event
 * streams and session lifetimes. The fixture runs a server on four threads with a handler whose
 * slow tool waits on a timer. Tests do the handshake to get a session id, send raw requests under
 * it, and watch the effects through the answers, the service's session count and the handler's
 * count of cancelled calls. Sessions and calls can end on server threads after the answer has
 * arrived, so such effects are polled for a limited time. Derived fixtures change only the service
 * options.
 */
#include "mcp/http_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <regex>
#include <thread>

#include "mcp/raw_http.hpp"
#include "mcp/session.hpp"

namespace brindlex::mcp {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RawConnection;
using test::RawHeaders;

// Two tools: "fast" answers at once, "slow" after the milliseconds given in "ms".
class TimedHandler : public ServerHandler {
 public:
  // Static, because the service makes its handlers through a factory and a test holds none of
  // them, and atomic, because several server threads may count. It is not reset between tests, so
  // they compare it with a value read beforehand.
  static inline std::atomic<int> cancelled{0};  // slow calls given up before their time

  ServerInfo get_info() const override { return {"t", "1", "i"}; }
  std::vector<ToolRecord> list_tools() const override {
    auto schema = std::make_shared<const json>(json{{"type", "object"}});
    return {{"fast", "f", schema, std::nullopt}, {"slow", "s", schema, std::nullopt}};
  }
  // Returns a copy, since the list it searches is a temporary that is gone after the loop.
  std::optional<ToolRecord> get_tool(std::string_view name) const override {
    for (auto& t : list_tools())
      if (t.name == name) return t;
    return std::nullopt;
  }
  // The arguments are taken by value so that they live in the coroutine's frame while the timer is
  // pending.
  asio::awaitable<ToolOutcome> call_tool(std::string name, json arguments) const override {
    if (name == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // A call without "ms" waits 300 milliseconds.
      timer.expires_after(std::chrono::milliseconds(arguments.value("ms", 300)));
      boost::system::error_code ec;
      // redirect_error puts a cancellation into ec instead of throwing it, so the code below can
      // count it.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ++cancelled;  // the call was given up
        co_return ToolResult{"cancelled", true};
      }
    } else if (name != "fast") {
      co_return tool_not_found();
    }
    co_return ToolResult{name, false};
  }
};

// Both Accept types are needed: a POST that accepts only JSON is refused with 406.
const RawHeaders kPostHeaders = {{"Content-Type", "application/json"},
                                 {"Accept", "application/json, text/event-stream"}};

// The parameters can be replaced, which lets a test send an incomplete handshake.
std::string init_body(int id = 1, const std::string& params = R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}})") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize","params":)" + params + "}";
}

// Appends and does not replace, so a header given twice is sent twice. The row with two session
// headers relies on this.
RawHeaders with(RawHeaders base, const RawHeaders& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // options() is virtual and is called here, not in a constructor, so the override of a derived
    // fixture takes effect.
    service_ = StreamableHttpService::create(
        io_.get_executor(), [] { return std::make_shared<const TimedHandler>(); }, options());
    // The route holds its own shared pointer, so the service lives at least as long as the handler
    // that uses it.
    router_.route_any("/mcp", [s = service_](http::Request& r) { return s->handle(r); });
    // Port 0 lets the system pick a free port, which is then read back for the clients.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_shared<http::Server>(std::move(acceptor), router_.handler());
    // Spawned before the threads start, since io_.run() returns at once when there is no work.
    asio::co_spawn(io_, server_->serve(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Sessions and server are ended before the join: an open stream or a waiting acceptor would keep
  // io_.run() busy and the join would never return.
  void TearDown() override {
    service_->close_all();
    server_->stop();
    for (auto& t : threads_) t.join();  // returns only once every connection and session has ended
  }

  // A session through the handshake; its id.
  std::string open_session() {
    RawConnection c(port_);
    c.write(test::raw_request_text("POST", "/mcp", kPostHeaders, init_body()));
    EXPECT_EQ(c.read_stream_header(), 200u);
    std::string id = c.stream_header("mcp-session-id");
    // Waits for the answer to initialize before the notification that completes the handshake.
    // That goes out on a second connection, so a session is tied to its id and not to a
    // connection.
    c.read_until("\"id\":1");
    auto done = test::raw_http(port_, "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
                               R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(done.status, 202u);
    return id;
  }

  // The base values for the fixtures. IdleSessionsTest and ManySessionsTest copy them and change
  // one member.
  virtual HttpTransportOptions options() const { return HttpTransportOptions{200ms, 3000ms, 16, {}}; }

  // A ping on session `id`: 200 with its answer, or 404 once the session has ended.
  unsigned ping(const std::string& id) {
    // A ping also counts as use of the session, so it changes which one is the least recently
    // used.
    return test::raw_http(port_, "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
                          R"({"jsonrpc":"2.0","id":7,"method":"ping"})")
        .status;
  }

  // Polls for at most 200 x 10ms, about two seconds, and returns as soon as the count fits. The
  // last comparison gives the result when time has run out.
  bool wait_sessions(size_t n) {
    for (int i = 0; i < 200 && service_->session_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return service_->session_count() == n;
  }

  // Declared before the service and the server, so it is destroyed after them; their sockets and
  // timers need it until then.
  asio::io_context io_{4};
  std::shared_ptr<StreamableHttpService> service_;
  http::Router router_;
  std::shared_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(HttpTransportTest, RefusalsAnswerLikeTheReferenceServer) {
  const std::string sid = open_session();
  const std::string ping = R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
  struct Row {
    std::string name, method;
    RawHeaders headers;
    std::string body;
    unsigned status;
    int code;
    std::string message;
  };
  // Where a row is not about the session, it mostly carries the valid sid, so that the refusal
  // comes from the fault the row is named for.
  const std::vector<Row> rows = {
      {"no session header", "POST", kPostHeaders, ping, 400, -32000, "Bad Request: Mcp-Session-Id header is required"},
      {"unknown session", "POST", with(kPostHeaders, {{"mcp-session-id", "feedface"}}), ping, 404, -32001,
       "Session not found"},
      {"two session headers", "POST", with(kPostHeaders, {{"mcp-session-id", sid}, {"mcp-session-id", sid}}), ping, 400,
       -32000, "Bad Request: Mcp-Session-Id header must be a single value"},
      {"accepts json only", "POST",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"mcp-session-id", sid}}, ping, 406,
       -32000, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"text body", "POST",
       {{"Content-Type", "text/plain"}, {"Accept", "application/json, text/event-stream"}, {"mcp-session-id", sid}},
       ping, 415, -32000, "Unsupported Media Type: Content-Type must be application/json"},
      {"not json", "POST", with(kPostHeaders, {{"mcp-session-id", sid}}), "{", 400, -32700, "Parse error"},
      {"not a message", "POST", with(kPostHeaders, {{"mcp-session-id", sid}}), R"({"x":1})", 400, -32700,
       "Parse error: Invalid JSON-RPC message"},
      {"initialize in a batch", "POST", kPostHeaders, "[" + init_body(1) + "," + ping + "]", 400, -32600,
       "Invalid Request: Only one initialization request is allowed"},
      {"GET without event-stream", "GET", {{"Accept", "application/json"}, {"mcp-session-id", sid}}, "", 406, -32000,
       "Not Acceptable: Client must accept text/event-stream"},
      {"GET unknown session", "GET", {{"Accept", "text/event-stream"}, {"mcp-session-id", "nope"}}, "", 404, -32001,
       "Session not found"},
      {"DELETE without session", "DELETE", {}, "", 400, -32000, "Bad Request: Mcp-Session-Id header is required"},
      {"PUT", "PUT", {{"mcp-session-id", sid}}, "", 405, -32000, "Method not allowed."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = test::raw_http(port_, row.method, "/mcp", row.headers, row.body);
    EXPECT_EQ(r.status, row.status);
    // With exceptions off, a body that is not JSON becomes a discarded value. The comparison then
    // fails for this row and the loop goes on.
    json body = json::parse(r.body(), nullptr, false);
    // The id is null even where the refused ping carried id 5.
    EXPECT_EQ(body, (json{{"jsonrpc", "2.0"}, {"error", {{"code", row.code}, {"message", row.message}}}, {"id", nullptr}}));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    for (const auto& f : r.message) EXPECT_FALSE(std::string(f.name_string()).starts_with("Access-Control"));
    if (row.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET, POST, DELETE");
    }
  }
  // Only the session opened at the top is left: the initialize inside a batch did not create
  // another.
  EXPECT_EQ(service_->session_count(), 1u);
}

TEST_F(HttpTransportTest, RequestsAreAnsweredOnEventStreamsAndNotificationsWith202) {
  const std::string sid = open_session();
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(open_session(), sid);

  RawConnection c(port_);
  // One POST carries two requests, with a string id and a numeric id; the answers must give them
  // back in their own type.
  c.write(test::raw_request_text("POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", sid}}),
                                 R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","id":2,"method":"tools/list"}])"));
  ASSERT_EQ(c.read_stream_header(), 200u);
  EXPECT_EQ(c.stream_header("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.stream_header("Cache-Control"), "no-cache");
  EXPECT_EQ(c.stream_header("mcp-session-id"), sid);
  // The marker "never" does not occur in the answers, so the read goes on to the end of the
  // stream, and stream_done() tells that end from a timeout.
  std::string text = c.read_until("never");  // the stream ends after both answers
  EXPECT_TRUE(c.stream_done());
  EXPECT_TRUE(text.starts_with("retry: 3000\n\n")) << text;
  // Searched for and not compared as a whole text, so the two answers may come in either order.
  EXPECT_NE(text.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{}}\n\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"id\":2,\"result\":{\"tools\":[{\"name\":\"fast\""), std::string::npos) << text;

  // A notification has no id and is owed no answer, hence 202 with no body and no content type.
  auto note = test::raw_http(port_, "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", sid}}),
                             R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})");
  EXPECT_EQ(note.status, 202u);
  EXPECT_EQ(note.body(), "");
  EXPECT_FALSE(note.has("Content-Type"));
}

TEST_F(HttpTransportTest, APingIsAnsweredWhileASlowCallRuns) {
  const std::string sid = open_session();
  RawConnection slow(port_, 5000ms);
  slow.write(test::raw_request_text("POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", sid}}),
                                    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":800}}})"));
  ASSERT_EQ(slow.read_stream_header(), 200u);
  auto started = std::chrono::steady_clock::now();
  RawConnection ping(port_);
  ping.write(test::raw_request_text("POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", sid}}),
                                    R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  ASSERT_EQ(ping.read_stream_header(), 200u);
  EXPECT_NE(ping.read_until("never").find("\"id\":2,\"result\":{}"), std::string::npos);
  // The slow call takes 800ms. A ping queued behind it could hardly be answered within 700ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);
  // The slow stream is still open, so the ping really overtook it.
  EXPECT_FALSE(slow.stream_done());
  EXPECT_NE(slow.read_until("never").find(R"("id":1,"result":{"content":[{"type":"text","text":"slow"}])"),
            std::string::npos);
}

TEST_F(HttpTransportTest, StandaloneStreamCarriesKeepAlivesAndIsSingle) {
  const std::string sid = open_session();
  RawConnection get(port_);
  get.write(test::raw_request_text("GET", "/mcp", {{"Accept", "text/event-stream"}, {"mcp-session-id", sid}}));
  ASSERT_EQ(get.read_stream_header(), 200u);
  EXPECT_EQ(get.stream_header("mcp-session-id"), sid);
  // A line that starts with a colon is a comment in an event stream, so clients ignore it. The
  // joined search text shows that nothing comes between the retry line and the first keep-alive.
  EXPECT_NE(get.read_until(": keep-alive\n\n").find("retry: 3000\n\n: keep-alive\n\n"), std::string::npos);

  // The first stream is still open, so a second one for the same session is a conflict.
  auto second = test::raw_http(port_, "GET", "/mcp", {{"Accept", "text/event-stream"}, {"mcp-session-id", sid}});
  EXPECT_EQ(second.status, 409u);

  // Ending every session ends the open stream.
  service_->close_all();
  get.read_until("never");
  EXPECT_TRUE(get.stream_done());
  EXPECT_EQ(test::raw_http(port_, "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", sid}}),
                           R"({"jsonrpc":"2.0","id":3,"method":"ping"})")
                .status,
            404u);
}

TEST_F(HttpTransportTest, DeleteAndADroppedStreamFreeTheSession) {
  const std::string a = open_session();
  const std::string b = open_session();
  ASSERT_EQ(service_->session_count(), 2u);

  auto del = test::raw_http(port_, "DELETE", "/mcp", {{"mcp-session-id", a}});
  EXPECT_EQ(del.status, 200u);
  // Polled, because the session may leave the count a little after the DELETE is answered.
  EXPECT_TRUE(wait_sessions(1));
  EXPECT_EQ(test::raw_http(port_, "DELETE", "/mcp", {{"mcp-session-id", a}}).status, 404u);

  {
    RawConnection get(port_);
    get.write(test::raw_request_text("GET", "/mcp", {{"Accept", "text/event-stream"}, {"mcp-session-id", b}}));
    ASSERT_EQ(get.read_stream_header(), 200u);
    // Dropping the standalone GET stream ends its session. Dropping a POST cancels only its call,
    // as the last test shows.
    get.close();
  }
  EXPECT_TRUE(wait_sessions(0));
}

TEST_F(HttpTransportTest, AClientExpectingContinueGetsItBeforeSendingItsBody) {
  const std::string body = init_body();
  RawConnection c(port_);
  // Written by hand so that the header goes out alone: Content-Length announces a body that is
  // held back until the server asks for it.
  c.write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Accept: application/json, text/event-stream\r\nExpect: 100-continue\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n");
  // Read before the body is sent. A server that waited for the body first would leave both sides
  // waiting.
  EXPECT_EQ(c.read_response().status, 100u);
  c.write(body);
  EXPECT_EQ(c.read_stream_header(), 200u);
  EXPECT_NE(c.read_until("\"id\":1").find("\"serverInfo\""), std::string::npos);
}

TEST_F(HttpTransportTest, AFailedHandshakeIsRefusedAndLeavesNoSession) {
  RawConnection c(port_);
  // The parameters lack capabilities and clientInfo, so this is no valid initialize request.
  c.write(test::raw_request_text("POST", "/mcp", kPostHeaders, init_body(1, R"({"protocolVersion":"2025-06-18"})")));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 400u);
  EXPECT_NE(r.body().find("Bad Request: expect initialized request, but received: "), std::string::npos) << r.body();
  // Without an id the client has nothing it could go on with.
  EXPECT_FALSE(r.has("mcp-session-id"));
  EXPECT_TRUE(wait_sessions(0));
}


// A cancelled call is never answered, so its stream must end once nothing else on it is owed:
// left open, it would hold the connection (a descriptor at each end) for as long as the client lives.
TEST_F(HttpTransportTest, ACancelledCallEndsItsStream) {
  const std::string id = open_session();
  const int before = TimedHandler::cancelled;
  // Sends the cancellation on a connection of its own; the call is found by session id and request
  // id.
  auto cancel = [&](int request) {
    return test::raw_http(port_, "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
                          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                              std::to_string(request) + "}}")
        .status;
  };
  RawConnection alone(port_);
  // The call would run for 60 seconds and the read below waits for 3, so only the cancellation can
  // end the stream in time.
  alone.write(test::raw_request_text(
      "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}})"));
  ASSERT_EQ(alone.read_stream_header(), 200u);
  // Two calls on one stream, one of them cancelled: the stream ends after the other's answer.
  RawConnection both(port_);
  both.write(test::raw_request_text(
      "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
      R"([{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}},)"
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"slow","arguments":{"ms":400}}}])"));
  ASSERT_EQ(both.read_stream_header(), 200u);
  EXPECT_EQ(cancel(4), 202u);
  EXPECT_EQ(cancel(5), 202u);

  const std::string alone_text = alone.read_until("never", 3000ms);
  // An ASSERT, because this connection is used again at the end and must have finished its first
  // answer.
  ASSERT_TRUE(alone.stream_done()) << alone_text;
  EXPECT_EQ(alone_text.find("\"id\":4"), std::string::npos) << alone_text;
  const std::string both_text = both.read_until("never", 3000ms);
  EXPECT_TRUE(both.stream_done()) << both_text;
  EXPECT_EQ(both_text.find("\"id\":5"), std::string::npos) << both_text;
  EXPECT_NE(both_text.find(R"("id":6,"result":{"content":[{"type":"text","text":"slow"}])"), std::string::npos)
      << both_text;
  // Waits up to 500 x 10ms, five seconds, as a handler may count after its stream has ended. Calls
  // 4 and 5 make two; call 6 runs its 400ms and is not counted.
  for (int i = 0; i < 500 && TimedHandler::cancelled < before + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(TimedHandler::cancelled, before + 2);
  // The connection serves its client's next request.
  alone.write(test::raw_request_text("POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
                                     R"({"jsonrpc":"2.0","id":7,"method":"ping"})"));
  ASSERT_EQ(alone.read_stream_header(), 200u);
  EXPECT_NE(alone.read_until("never").find(R"("id":7,"result":{})"), std::string::npos);
}

// Sessions whose clients never send DELETE end on their own.
class IdleSessionsTest : public HttpTransportTest {
 protected:
  HttpTransportOptions options() const override {
    auto o = HttpTransportTest::options();
    // Short enough for a session to end within the two seconds that wait_sessions allows.
    o.idle_limit = 300ms;
    return o;
  }
};

TEST_F(IdleSessionsTest, AnIdleSessionEndsAndItsClientIsToldSo) {
  const std::string idle = open_session();
  ASSERT_TRUE(wait_sessions(0));
  EXPECT_EQ(ping(idle), 404u);
  // A call that outlasts the idle limit keeps its session: its client is waiting on the stream.
  const std::string busy = open_session();
  // The call takes 900ms, three times the idle limit, so the session would be gone if a running
  // call counted as idle time.
  auto slow = test::raw_http(port_, "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", busy}}),
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow","arguments":{"ms":900}}})");
  EXPECT_EQ(slow.status, 200u);
  EXPECT_NE(slow.body().find(R"("id":2)"), std::string::npos) << slow.body();
  // Sent right after the answer. It gets 200 only if the idle time starts anew when the call ends.
  EXPECT_EQ(ping(busy), 200u);
}

// A cancelled call leaves nothing owed to its client: the session can still go idle and end.
TEST_F(IdleSessionsTest, ASessionWhoseCallWasCancelledEndsWhenIdle) {
  const std::string id = open_session();
  RawConnection c(port_);
  // This connection stays open through the test, so the session ends by idling and not because its
  // client went away. The 60 seconds are far beyond the wait below, which would fail if the
  // cancelled call still held the session.
  c.write(test::raw_request_text(
      "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}})"));
  ASSERT_EQ(c.read_stream_header(), 200u);
  EXPECT_EQ(test::raw_http(port_, "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})")
                .status,
            202u);
  EXPECT_TRUE(wait_sessions(0));
  EXPECT_EQ(ping(id), 404u);
}

class ManySessionsTest : public HttpTransportTest {
 protected:
  HttpTransportOptions options() const override {
    auto o = HttpTransportTest::options();
    // Small enough that a fourth session passes the limit.
    o.max_sessions = 3;
    return o;
  }
};

TEST_F(ManySessionsTest, BeyondTheLimitTheLeastRecentlyUsedEnds) {
  const std::string a = open_session(), b = open_session(), c = open_session();
  // The order of use was a, b, c and becomes b, c, a. Opening d makes four sessions, so b has to
  // go and c, a and d remain.
  ASSERT_EQ(ping(a), 200u);  // now b is the least recently used
  const std::string d = open_session();
  EXPECT_TRUE(wait_sessions(3));
  // A ping to an ended session creates no new one, so the three others are not pushed out by it.
  EXPECT_EQ(ping(b), 404u);
  for (const auto& id : {a, c, d}) EXPECT_EQ(ping(id), 200u) << id;
}


TEST_F(HttpTransportTest, ACallWhosePostIsDroppedIsCancelled) {
  const std::string id = open_session();
  const int before = TimedHandler::cancelled;
  {
    RawConnection c(port_);
    c.write(test::raw_request_text(
        "POST", "/mcp", with(kPostHeaders, {{"mcp-session-id", id}}),
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}})"));
    ASSERT_EQ(c.read_stream_header(), 200u);
    // The client goes away while the call still has nearly its whole minute to run.
    c.close();
  }
  for (int i = 0; i < 500 && TimedHandler::cancelled == before; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one more: the dropped POST cancels its own call once.
  EXPECT_EQ(TimedHandler::cancelled, before + 1);
  EXPECT_EQ(ping(id), 200u);  // the session goes on
}

}  // namespace
}  // namespace brindlex::mcp
