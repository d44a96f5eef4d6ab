/*
 * Runs the MCP HTTP daemon on real loopback sockets and checks what clients, the log, the settings
 * file and the operating system see of it. A typical test draws a free base port, starts the
 * daemon through the fixture, waits until it has settled, and then speaks raw HTTP to the port the
 * daemon reports, with the token it reports. The handle's end joins the daemon, so checks on the
 * complete log, on released ports and on thread or socket counts come after the handle is gone.
 * Tests that need a failing or instantly stopped daemon hold a handle of their own instead of the
 * fixture's.
 */
#include "server/daemon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "core/config.hpp"
#include "base/log.hpp"
#include "core/token.hpp"
#include "mcp/raw_http.hpp"
#include "support/http_stub.hpp"
#include "support/temp_home.hpp"

namespace brindlex {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawConnection;
using test::RawHeaders;

// Some tests build longer header lists from [0] and [1], so the order of these two entries
// matters.
const RawHeaders kMcpHeaders = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
// The id 1 in here is what tests wait for when they read until "id":1 appears in the answer
// stream.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";

// Listening sockets held by the test, so the daemon must pass them by.
class PortHolder {
 public:
  // Throws if the port is taken, since the asio calls without an error_code report failure that
  // way. The acceptor is stored only after it listens, so a failed attempt closes its socket while
  // the exception leaves.
  void hold(std::uint16_t port) {
    asio::ip::tcp::acceptor a(io_);
    a.open(asio::ip::tcp::v4());
    a.bind({asio::ip::make_address("127.0.0.1"), port});
    a.listen();
    held_.push_back(std::move(a));
  }

 private:
  // Must stay declared before held_: members are destroyed in reverse order, and the acceptors
  // have to close before their io_context goes.
  asio::io_context io_;
  std::vector<asio::ip::tcp::acceptor> held_;
};

// A base port with the 24 ports from it free at this moment, so tests can run side by side.
std::uint16_t free_base() {
  // Seeded once per process, so parallel test processes draw different bases. The highest port
  // probed is 40000 + 23 = 40023, well within 16 bits.
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    auto base = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 40000)(rng));
    try {
      PortHolder probe;
      // One taken port makes hold throw; probe then releases those it already had, and the loop
      // draws a new base. 24 ports leave room for the largest test here, which holds 20 in a row.
      for (int i = 0; i < 24; ++i) probe.hold(static_cast<std::uint16_t>(base + i));
      return base;
    } catch (const std::exception&) {
    }
  }
}

// Polls for up to 200 x 20 ms, about 4 seconds. A start that failed settles as well, so true does
// not mean the daemon is listening; info() and failure() tell the two apart.
bool settle(const McpDaemonHandle& h) {
  for (int i = 0; i < 200 && !h.is_settled(); ++i) std::this_thread::sleep_for(20ms);
  return h.is_settled();
}

// Used on /proc/self. The iterator's own open directory is among the entries of /proc/self/fd, but
// it is there in every count, so comparing two counts stays exact.
size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class DaemonTest : public ::testing::Test {
 protected:
  // Reset daemon_ before calling this again on the same port: the argument of emplace is evaluated
  // first, so the new daemon would start while the old one still holds its port. If nothing was
  // published, the test is marked failed and an empty info is returned, so value access cannot
  // throw here.
  McpServerInfo start_daemon(std::uint16_t port) {
    daemon_.emplace(McpDaemonHandle::start(port));
    EXPECT_TRUE(settle(*daemon_));
    auto info = daemon_->info();
    EXPECT_TRUE(info.has_value());
    return info.value_or(McpServerInfo{});
  }
  // Works on a copy and puts the Authorization header in front of the given ones.
  RawHeaders auth(const McpServerInfo& info, RawHeaders more = {}) {
    more.insert(more.begin(), {"Authorization", "Bearer " + info.token});
    return more;
  }

  // Declared before daemon_, so the daemon is destroyed and joined while the temporary home still
  // exists.
  test::TempHome home_;
  std::optional<McpDaemonHandle> daemon_;
};

// The rows fix the order of the checks: Origin, then token, then route. A foreign Origin without a
// token gives 403 rather than 401, and /nope gives 401 without the token but 404 with it. OPTIONS
// gets no exemption, so a preflight from a loopback Origin still ends in 401.
TEST_F(DaemonTest, OriginAndBearerRulesDecideEveryPath) {
  const auto info = start_daemon(free_base());
  const std::string bearer = "Bearer " + info.token;
  const std::string forbidden = "Forbidden: non-loopback Origin";
  struct Row {
    std::string method, path;
    RawHeaders headers;
    unsigned status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"GET", "/health", {}, 401, "Unauthorized"},
      {"GET", "/health", {{"Authorization", "Bearer wrong"}}, 401, "Unauthorized"},
      {"GET", "/health", {{"Authorization", "bearer " + info.token}}, 401, "Unauthorized"},
      {"GET", "/health", {{"Authorization", "Bearer"}}, 401, "Unauthorized"},
      {"GET", "/health", {{"Authorization", bearer + "   "}}, 200, "ok"},
      {"GET", "/health", {{"Authorization", "Bearer   " + info.token + "\t "}}, 200, "ok"},
      {"GET", "/health", {{"Authorization", bearer}}, 200, "ok"},
      {"GET", "/health", {{"Authorization", bearer + "x"}}, 401, "Unauthorized"},
      {"GET", "/health", {{"Origin", "http://localhost:5173"}, {"Authorization", bearer}}, 200, "ok"},
      {"GET", "/health", {{"Origin", "https://127.0.0.1"}, {"Authorization", bearer}}, 200, "ok"},
      {"GET", "/health", {{"Origin", "http://evil.example"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "http://evil.example"}}, 403, forbidden},
      {"GET", "/health", {{"Origin", ""}, {"Authorization", bearer}}, 200, "ok"},
      {"GET", "/health", {{"Origin", ""}}, 401, "Unauthorized"},
      {"GET", "/health", {{"Origin", "http://\xc3\xa9vil.example"}, {"Authorization", bearer}}, 200, "ok"},
      {"GET", "/health", {{"Origin", "http://127.0.0.10"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "http://localhost.evil.example"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "null"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "HTTP://localhost"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "http://LOCALHOST"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "http://[::1]:80"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "http://localhost:"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "http://localhost:80/"}, {"Authorization", bearer}}, 403, forbidden},
      {"GET", "/health", {{"Origin", "http://localhost"}, {"Origin", "http://evil.example"}, {"Authorization", bearer}},
       200, "ok"},
      {"GET", "/nope", {{"Authorization", bearer}}, 404, ""},
      {"GET", "/nope", {}, 401, "Unauthorized"},
      {"POST", "/health", {{"Authorization", bearer}}, 405, ""},
      {"OPTIONS", "/mcp", {{"Origin", "http://evil.example"}}, 403, forbidden},
      {"OPTIONS", "/mcp", {{"Origin", "http://localhost:3000"}}, 401, "Unauthorized"},
      {"POST", "/mcp", kMcpHeaders, 401, "Unauthorized"},
  };
  for (const auto& row : rows) {
    // Names the failing row by its first header value; the empty check is needed because front()
    // on an empty vector is undefined.
    SCOPED_TRACE(row.method + " " + row.path + " " + (row.headers.empty() ? "" : row.headers.front().second));
    auto r = test::raw_http(info.bound_port, row.method, row.path, row.headers);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body(), row.body);
    // Without such a header a browser does not let a page from another origin read the answer.
    for (const auto& f : r.message) EXPECT_FALSE(std::string(f.name_string()).starts_with("Access-Control"));
    if (row.status == 401 || row.status == 403) {
      EXPECT_FALSE(r.has("Content-Type"));
      EXPECT_FALSE(r.has("WWW-Authenticate"));
    }
  }
  // After the refusals, one full initialize shows that the same rules let a real MCP client
  // through.
  RawConnection c(info.bound_port);
  c.write(test::raw_request_text("POST", "/mcp", auth(info, kMcpHeaders), kInit));
  EXPECT_EQ(c.read_stream_header(), 200u);
  EXPECT_NE(c.read_until("\"id\":1").find("\"serverInfo\":{\"name\":\"brindlex\""), std::string::npos);
}

TEST_F(DaemonTest, RecordsEveryRequestInItsSpanAndNeverTheToken) {
  auto sink = std::make_shared<log::CaptureSink>();
  // Installed before the start, so that the "listening" event is caught too.
  log::set_sink(sink);
  const auto info = start_daemon(free_base());
  // The query is sent to show that it stays out of the log: the expected line below has
  // path=/health only.
  EXPECT_EQ(test::raw_http(info.bound_port, "GET", "/health?x=1", auth(info)).status, 200u);
  EXPECT_EQ(test::raw_http(info.bound_port, "GET", "/health", {{"Authorization", "Bearer not-it"}}).status, 401u);
  EXPECT_EQ(test::raw_http(info.bound_port, "DELETE", "/mcp", auth(info, {{"Origin", "http://evil.example"}})).status,
            403u);
  // Joins the daemon before the events are read; otherwise the "stopped" line might still be
  // missing.
  daemon_.reset();
  log::set_sink(nullptr);

  const std::string server = "brindlex_desktop::mcp::server";
  auto events = sink->events();
  std::vector<std::string> lines;
  std::vector<std::string> conns;
  for (const auto& e : events) {
    std::string line = e.target + "|" + e.message;
    for (const auto& [k, v] : e.fields) line += "|" + k + "=" + v;
    // Events outside a request, such as listening and stopped, carry no span.
    if (!e.span.empty()) {
      ASSERT_EQ(e.span, "mcp_req");
      ASSERT_EQ(e.span_fields.size(), 1u);
      EXPECT_EQ(e.span_fields[0].first, "conn");
      EXPECT_TRUE(std::regex_match(e.span_fields[0].second, std::regex("[0-9a-f]{8}")));
      // Adds an id only when it differs from the previous event's. The three requests log 2, 3 and
      // 3 events, which come down to three ids.
      if (conns.empty() || conns.back() != e.span_fields[0].second) conns.push_back(e.span_fields[0].second);
    }
    for (const std::string& text : {line, e.span_fields.empty() ? std::string() : e.span_fields[0].second}) {
      EXPECT_EQ(text.find(info.token), std::string::npos) << text;
      EXPECT_EQ(text.find("not-it"), std::string::npos) << text;
      // The first letter is left out so that both "Authorization" and "authorization" are found.
      EXPECT_EQ(text.find("uthorization"), std::string::npos) << text;
    }
    lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      server + "|MCP HTTP server listening|addr=127.0.0.1:" + std::to_string(info.bound_port),
      server + "|request|method=GET|path=/health",
      server + "|response|status=200 OK",
      server + "|request|method=GET|path=/health",
      server + "|rejected request with missing or invalid Bearer token",
      server + "|response|status=401 Unauthorized",
      server + "|request|method=DELETE|path=/mcp",
      server + "|rejected non-loopback Origin|origin=http://evil.example",
      server + "|response|status=403 Forbidden",
      server + "|MCP HTTP server stopped",
  };
  // Compares the whole list, so an extra event, a missing one or a changed order fails as well.
  EXPECT_EQ(lines, expected);
  // Counting from 0, event 4 is the rejected token and event 5 the 401 response that follows it.
  EXPECT_EQ(events.at(4).level, log::Level::Warn);
  EXPECT_EQ(events.at(5).level, log::Level::Info);
  // One span per request, a fresh id each time.
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_NE(conns[0], conns[1]);
  EXPECT_NE(conns[1], conns[2]);
}

TEST_F(DaemonTest, PortScanPassesHeldPortsAndRecordsTheBoundOne) {
  const std::uint16_t base = free_base();
  {
    PortHolder held;
    // Holds base to base + 2, so the scan must end on base + 3, while configured_port keeps the
    // number asked for.
    for (int i = 0; i < 3; ++i) held.hold(static_cast<std::uint16_t>(base + i));
    auto info = start_daemon(base);
    EXPECT_EQ(info.bound_port, base + 3);
    EXPECT_EQ(info.configured_port, base);
    EXPECT_EQ(info.url, "http://127.0.0.1:" + std::to_string(base + 3) + "/mcp");
    EXPECT_EQ(info.token, load_or_create_mcp_token().value());
    EXPECT_EQ(AppConfig::load().mcp_actual_port, std::optional<std::uint16_t>(base + 3));
    // Frees base + 3, which the next block holds itself; hold would throw if this daemon were
    // still listening there.
    daemon_.reset();
  }
  {
    PortHolder held;
    // With base to base + 19 held, the daemon must still find a port outside that range, and must
    // publish and save the real number, not 0.
    for (int i = 0; i < 20; ++i) held.hold(static_cast<std::uint16_t>(base + i));
    auto info = start_daemon(base);
    EXPECT_TRUE(info.bound_port < base || info.bound_port >= base + 20) << info.bound_port;
    EXPECT_NE(info.bound_port, 0);
    EXPECT_EQ(AppConfig::load().mcp_actual_port, std::optional<std::uint16_t>(info.bound_port));
    EXPECT_EQ(test::raw_http(info.bound_port, "GET", "/health", auth(info)).body(), "ok");
  }
}

TEST_F(DaemonTest, PortZeroScansFromTheDefaultPort) {
  // Another program on the machine may own the default port. The probe finds out and releases it
  // before the daemon starts; the bound port is compared only if it was free.
  bool free_now = true;
  try {
    PortHolder probe;
    probe.hold(kDefaultMcpPort);
  } catch (const std::exception&) {
    free_now = false;
  }
  auto info = start_daemon(0);
  EXPECT_EQ(info.configured_port, 0);
  if (free_now) {
    EXPECT_EQ(info.bound_port, kDefaultMcpPort);
  }
}

TEST_F(DaemonTest, AnUnchangedPortLeavesTheSettingsFileAlone) {
  const std::uint16_t base = free_base();
  AppConfig config;
  // Already the port the daemon will bind, so it has nothing new to save.
  config.mcp_actual_port = base;
  ASSERT_TRUE(config.save().has_value());
  const fs::path file = home_.app_dir() / "config.json";
  const auto before = fs::last_write_time(file);
  const std::string text = test::read_file(file);
  // Moves the clock on, so that a rewrite with the same bytes would still show in the modification
  // time.
  std::this_thread::sleep_for(20ms);
  start_daemon(base);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(test::read_file(file), text);
}

TEST_F(DaemonTest, ATokenFailureIsRecordedAndBindsNothing) {
  fs::create_directories(mcp_token_path());  // a directory where the token file belongs cannot be read
  const std::uint16_t base = free_base();
  // Uses its own handle because start_daemon expects a published info, which a failed start does
  // not have.
  McpDaemonHandle handle = McpDaemonHandle::start(base);
  ASSERT_TRUE(settle(handle));
  EXPECT_FALSE(handle.info().has_value());
  ASSERT_TRUE(handle.failure().has_value());
  EXPECT_EQ(handle.failure()->step, DaemonFailure::Step::Token);
  // The port is saved only after a bind, so a start that fails at the token must leave no settings
  // file.
  EXPECT_FALSE(fs::exists(home_.app_dir() / "config.json"));
  PortHolder probe;
  EXPECT_NO_THROW(probe.hold(base));
  handle.shutdown();
  handle.shutdown();
  // A failed start stays settled through repeated shutdowns, unlike a daemon that was running,
  // which stops being settled.
  EXPECT_TRUE(handle.is_settled());
}

TEST_F(DaemonTest, AfterAStopNothingIsPublishedAndSessionsEnd) {
  auto info = start_daemon(free_base());
  RawConnection c(info.bound_port);
  c.write(test::raw_request_text("POST", "/mcp", auth(info, kMcpHeaders), kInit));
  ASSERT_EQ(c.read_stream_header(), 200u);
  const std::string sid = c.stream_header("mcp-session-id");
  c.read_until("\"id\":1");
  RawConnection get(info.bound_port);
  test::raw_http(info.bound_port, "POST", "/mcp", auth(info, test::RawHeaders{kMcpHeaders[0], kMcpHeaders[1], {"mcp-session-id", sid}}),
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The session must be initialized first: the id comes from the initialize answer, the
  // notification goes out on its own connection, and only then is the event stream opened.
  get.write(test::raw_request_text("GET", "/mcp", auth(info, {{"Accept", "text/event-stream"}, {"mcp-session-id", sid}})));
  ASSERT_EQ(get.read_stream_header(), 200u);

  daemon_->shutdown();
  daemon_->shutdown();
  // Waits for a text that does not come, so the read goes on until the stream ends, which the next
  // line confirms.
  get.read_until("never");
  EXPECT_TRUE(get.stream_done());  // the open event stream ended with the daemon
  // The published state is cleared by the daemon while it stops, not by the shutdown call itself,
  // hence up to 2 seconds of polling for the flag to drop.
  for (int i = 0; i < 200 && daemon_->is_settled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(daemon_->is_settled());
  EXPECT_FALSE(daemon_->info().has_value());
  EXPECT_FALSE(daemon_->failure().has_value());
}

TEST_F(DaemonTest, AShutdownBeforeTheBindStillBindsAndRecordsThePort) {
  const std::uint16_t base = free_base();
  {
    PortHolder held;
    // With base taken, the saved port can only be base + 1 if the scan really ran. The shutdown
    // may land before or after the bind, and both must give the same result.
    held.hold(base);
    McpDaemonHandle handle = McpDaemonHandle::start(base);
    handle.shutdown();
  }  // dropped: joined
  EXPECT_EQ(AppConfig::load().mcp_actual_port, std::optional<std::uint16_t>(base + 1));
  PortHolder probe;
  EXPECT_NO_THROW(probe.hold(base + 1));  // and let it go again
}

TEST_F(DaemonTest, StopWaitsForRunningRemoteWork) {
  test::HttpStub registry;
  auto slow = test::StubResponse::json(200, "[]");
  slow.delay = 1200ms;
  registry.route("GET", "/api/pipelines", slow);
  AppConfig config;
  config.registry_url = registry.base_url();
  // Saved before the daemon starts, so that its tools use the stub as registry.
  ASSERT_TRUE(config.save().has_value());
  auto info = start_daemon(free_base());

  RawConnection c(info.bound_port);
  c.write(test::raw_request_text("POST", "/mcp", auth(info, kMcpHeaders), kInit));
  ASSERT_EQ(c.read_stream_header(), 200u);
  const std::string sid = c.stream_header("mcp-session-id");
  c.read_until("\"id\":1");
  const RawHeaders session = auth(info, {kMcpHeaders[0], kMcpHeaders[1], {"mcp-session-id", sid}});
  test::raw_http(info.bound_port, "POST", "/mcp", session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  RawConnection call(info.bound_port);
  call.write(test::raw_request_text("POST", "/mcp", session,
                                    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_pipelines"}})"));
  ASSERT_EQ(call.read_stream_header(), 200u);
  // Stopping is timed only once the stub has the request; before that there would be no remote
  // work to wait for.
  for (int i = 0; i < 200 && registry.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registry.request_count(), 1u);

  const auto started = std::chrono::steady_clock::now();
  daemon_.reset();  // shutdown and join
  // The stub answers after 1200 ms. The 400 ms of slack cover the time between its receiving the
  // request and the start of this measurement.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 800ms);
  // The session ended with the daemon, so the answer was never sent.
  EXPECT_EQ(call.read_until("never").find("\"id\":2"), std::string::npos);
}

TEST_F(DaemonTest, RestartsOnTheSamePortLeakNoThreadOrSocket) {
  const std::uint16_t base = free_base();
  start_daemon(base);  // the process-wide pools start with the first daemon
  daemon_.reset();
  const size_t threads = count_entries("/proc/self/task");
  const size_t fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto info = start_daemon(base);
    // The daemon goes while the client is still connected, so old connections may linger in
    // TIME_WAIT on this port; the next start must get the same port all the same.
    ASSERT_EQ(info.bound_port, base);
    // A kept-alive connection and a session are open while the daemon goes.
    RawConnection c(info.bound_port);
    c.write(test::raw_request_text("POST", "/mcp", auth(info, kMcpHeaders), kInit));
    ASSERT_EQ(c.read_stream_header(), 200u);
    c.read_until("\"id\":1");
    // Done explicitly, before c closes at the end of the round and before the next start needs the
    // port.
    daemon_.reset();
  }
  // Exact equality is meant: one thread or descriptor leaked per round would show up as 20 more.
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace brindlex
