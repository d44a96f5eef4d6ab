/*
 * Drives whole protocol sessions through serve(), with MemoryTransport in place of a real
 * connection and FakeHandler in place of real tools. A test pushes client messages, the session
 * reads them in order, and the answers are collected in the order they were written. SessionTest
 * runs on four threads and needs handshake() before any other request, so the initialize answer
 * sits at index 0 and later ones follow. The handshake failures use a context run by the test's
 * own thread, with the input queued beforehand. Atomics in the handler let a test hold a call open
 * and see whether it finished or was cancelled.
 */
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "memory_transport.hpp"

namespace brindlex::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::MemoryTransport;

// Each tool name selects one outcome: a result, a tool error, a protocol error, an exception, a
// long wait or progress reports. The session threads and the test thread use the object at once,
// hence the atomic members.
class FakeHandler : public ServerHandler {
 public:
  // Holds back every "slow" call until a test sets it. It stays set, so slow calls started later
  // finish at once.
  std::atomic<bool> release{false};
  std::atomic<int> slow_finished{0};
  std::atomic<int> slow_cancelled{0};

  ServerInfo get_info() const override { return {"fake", "1.2.3", "Use the tools."}; }

  // The names are not in byte order here, so the sorted answer that the tools/list test expects
  // has to come from the session. The last field is the tool's task support: nullopt, "optional"
  // or "required".
  std::vector<ToolRecord> list_tools() const override {
    auto schema = std::make_shared<const json>(json{{"type", "object"}, {"properties", json::object()}});
    std::vector<ToolRecord> out;
    for (const char* name : {"slow", "fast", "args", "fail", "rpc", "throws", "fast_b", "a", "reports"})
      out.push_back({name, std::string("tool ") + name, schema, std::nullopt});
    out.push_back({"opt_task", "optional tasks", schema, "optional"});
    out.push_back({"req_task", "required tasks", schema, "required"});
    return out;
  }

  // Names match exactly, so "Fast" and "fast " find nothing. The record is returned as a copy,
  // because the list it comes from is gone after the call.
  std::optional<ToolRecord> get_tool(std::string_view name) const override {
    for (auto& t : list_tools())
      if (t.name == name) return t;
    return std::nullopt;
  }

  // The parameters are taken by value so that the coroutine frame owns them: they stay valid
  // across each suspension, whatever the caller does meanwhile.
  asio::awaitable<ToolOutcome> call_tool(std::string name, json arguments) const override {
    if (!get_tool(name)) co_return tool_not_found();
    if (name == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      try {
        // Polls every 2 ms on a timer instead of blocking, so the thread is free for other calls
        // while this one waits. The flag is tested before the first wait, so a call already
        // released does not wait at all.
        while (!release) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
        }
      } catch (const boost::system::system_error&) {
        // The wait of a call given up ends with operation_aborted.
        const_cast<FakeHandler*>(this)->slow_cancelled++;
        // Passes the cancellation on to the caller. Swallowing it would fall through to the lines
        // below and count the call as finished with a success.
        throw;
      }
      // The method is const, but the object is created non-const by make_shared, so casting the
      // const away to count is well defined.
      const_cast<FakeHandler*>(this)->slow_finished++;
      co_return ToolResult::success("slow done");
    }
    if (name == "args") co_return ToolResult::success(arguments.dump());
    // A tool's own failure is still a result, with isError true. The next two lines instead end as
    // JSON-RPC errors: one returned with its code, one thrown and answered as -32603 with the
    // exception's text.
    if (name == "fail") co_return ToolResult::error("boom");
    if (name == "rpc") co_return std::unexpected(RpcError{kInternalError, "tool internal"});
    if (name == "throws") throw std::runtime_error("exploded");
    co_return ToolResult::success(name + " done");
  }
  // "reports" tells its progress twice before it answers.
  asio::awaitable<ToolOutcome> call_tool_reporting(std::string name, json arguments, Progress progress) const override {
    // Other tools go the plain way. Called through call_tool, "reports" would answer "reports
    // done", so the test can tell which entry point was used.
    if (name != "reports") co_return co_await call_tool(std::move(name), std::move(arguments));
    co_await progress.report(1, 2, "half way");
    // Without a total and with an empty message, the notification must carry neither key; the
    // progress test checks this.
    co_await progress.report(2, std::nullopt, "");
    co_return ToolResult::success(progress.wanted() ? "reported" : "not asked");
  }
};

// Null params mean that the key is left out, so this helper cannot send an explicit "params":
// null.
json request(json id, std::string method, json params = nullptr) {
  json j = {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}};
  if (!params.is_null()) j["params"] = std::move(params);
  return j;
}
json notification(std::string method, json params = nullptr) {
  json j = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) j["params"] = std::move(params);
  return j;
}
json init_params(std::string version = "2025-06-18") {
  return {{"protocolVersion", std::move(version)},
          {"capabilities", json::object()},
          {"clientInfo", {{"name", "test"}, {"version", "0"}}}};
}
// The extra members are merged beside the name, not inside the arguments: {"arguments": ...},
// {"task": ...} and {"_meta": ...} all go in this way.
json call(json id, std::string name, json extra = json::object()) {
  json params = {{"name", std::move(name)}};
  params.update(extra);
  return request(std::move(id), "tools/call", std::move(params));
}
// An error answer gives null here. The argument must be an object: value() throws on the null that
// ask() returns after a timeout.
json result_of(const json& answer) { return answer.value("result", json()); }

class SessionTest : public ::testing::Test {
 protected:
  asio::io_context ctx{4};
  // Keeps run() from returning while no work is queued; without it the threads could end before
  // the session is started.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  // Declared after ctx, and so destroyed before it: the channel inside must not outlive the
  // context it runs on.
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>(ctx.get_executor());
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<SessionSignal> signal = std::make_shared<SessionSignal>();
  std::future<Result<void>> done;

  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ctx.run(); });
    done = asio::co_spawn(ctx, serve(handler, transport, signal), asio::use_future);
  }
  // The order matters. Releasing the handler lets waiting calls end, and the end of input lets
  // serve() return. Only then are the guard dropped and the context stopped, so that run() returns
  // and the threads can be joined; destroying a thread that was not joined would terminate the
  // program.
  void TearDown() override {
    handler->release = true;
    transport->end();
    // After finish() or done.get() the future is no longer valid, and waiting on it would be
    // undefined.
    if (done.valid()) done.wait_for(std::chrono::seconds(5));
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  // Takes the result out of the future, so a test can call it only once. Calls still running do
  // not keep the session open.
  Result<void> finish() {
    transport->end();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return done.get();
  }

  // The handshake; the answers written from here on start at index 1.
  json handshake(std::string version = "2025-06-18") {
    // Waits for the answer before sending the notification, as a client would. The notification
    // itself is not answered, so exactly one message has been written when this returns.
    transport->push(request(0, "initialize", init_params(std::move(version))));
    auto sent = transport->wait_sent(1);
    transport->push(notification("notifications/initialized"));
    return sent.empty() ? json() : sent[0];
  }

  // Sends one request after the handshake and waits for its answer.
  json ask(const json& message) {
    // Counted before the push, since the answer may be written before the next line runs. The
    // first message after that count is taken to be the answer, so nothing else may be due at the
    // same time. If none comes within the wait, null is returned.
    size_t before = transport->sent().size();
    transport->push(message);
    auto sent = transport->wait_sent(before + 1);
    return sent.size() > before ? sent[before] : json();
  }
};

TEST_F(SessionTest, InitializeAnswersServerInfoWithToolsCapabilityOnly) {
  // The client asks for a newer version than the server's, so the answer names 2024-11-05 instead.
  json answer = handshake("2025-06-18");
  json expected = {{"jsonrpc", "2.0"},
                   {"id", 0},
                   {"result",
                    {{"protocolVersion", "2024-11-05"},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "fake"}, {"version", "1.2.3"}}},
                     {"instructions", "Use the tools."}}}};
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(ask(request(1, "ping"))["result"], json::object());
  // A second initialize changes nothing and answers the server's own version.
  EXPECT_EQ(result_of(ask(request(2, "initialize", init_params("2000-01-01"))))["protocolVersion"], "2024-11-05");
  EXPECT_TRUE(finish().has_value());
}

// The lesser of the two texts in byte order wins; nothing is parsed as a date. So 2024-10-07 comes
// back as asked, 2024-11-05a is longer than the server's version and therefore greater, and
// "banana" sorts after any digit: both get 2024-11-05.
TEST(VersionRule, OlderVersionsAreAnsweredAsAsked) {
  EXPECT_EQ(negotiate_version("2025-06-18"), "2024-11-05");
  EXPECT_EQ(negotiate_version("2025-03-26"), "2024-11-05");
  EXPECT_EQ(negotiate_version("2024-11-05"), "2024-11-05");
  EXPECT_EQ(negotiate_version("2024-10-07"), "2024-10-07");
  EXPECT_EQ(negotiate_version("2024-11-0"), "2024-11-0");  // a prefix sorts first
  EXPECT_EQ(negotiate_version("2024-11-05a"), "2024-11-05");
  EXPECT_EQ(negotiate_version(""), "");
  EXPECT_EQ(negotiate_version("banana"), "2024-11-05");
}

TEST_F(SessionTest, HandshakeVersionReachesTheWire) {
  EXPECT_EQ(result_of(handshake("2024-10-07"))["protocolVersion"], "2024-10-07");
}

struct HandshakeCase {
  const char* label;
  std::vector<std::string> lines;  // then the input ends
  std::string error;
  // How many messages the session wrote before it gave up: 0 if it failed before answering
  // initialize, 1 if it failed afterwards.
  size_t answers;
};

class HandshakeFailure : public ::testing::TestWithParam<HandshakeCase> {};

// All lines and the end of input are queued before the session starts, so one thread is enough:
// run() returns once the session is over, and get() does not block.
TEST_P(HandshakeFailure, EndsTheSessionWithItsText) {
  asio::io_context ctx;
  auto transport = std::make_shared<MemoryTransport>(ctx.get_executor());
  for (const auto& l : GetParam().lines) transport->push(l);
  transport->end();
  auto done = asio::co_spawn(ctx, serve(std::make_shared<FakeHandler>(), transport), asio::use_future);
  ctx.run();
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(transport->sent().size(), GetParam().answers);
}

const std::string kInit = request(0, "initialize", init_params()).dump();

// The refused message is quoted as parsed and written again, so its keys come out sorted: the ping
// goes in with "jsonrpc" first and is reported with "id" first. An unreadable first line gives the
// same text as a closed connection, because the transport reports both as the end of input. The
// wording also tells the two stages apart, waiting for initialize or for the notification after
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeFailure,
    ::testing::Values(
        HandshakeCase{"closed_at_once", {}, "connection closed: initialized request", 0},
        HandshakeCase{"unreadable_first_line", {"not json"}, "connection closed: initialized request", 0},
        HandshakeCase{"ping_first",
                      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
                      R"(expect initialized request, but received: {"id":1,"jsonrpc":"2.0","method":"ping"})",
                      0},
        HandshakeCase{"notification_first",
                      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
                      R"(expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})",
                      0},
        HandshakeCase{"initialize_without_client_info",
                      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{}}})"},
                      R"(expect initialized request, but received: {"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"protocolVersion":"x"}})",
                      0},
        HandshakeCase{"closed_after_initialize", {kInit}, "connection closed: initialize notification", 1},
        HandshakeCase{"request_before_initialized",
                      {kInit, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
                      R"(expect initialized notification, but received: {"id":2,"jsonrpc":"2.0","method":"tools/list"})",
                      1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Handshake, SendFailureAndCancellation) {
  {
    asio::io_context ctx;
    auto transport = std::make_shared<MemoryTransport>(ctx.get_executor());
    // Set before the session runs, so its very first write, the initialize answer, is the one that
    // fails.
    transport->fail_sends("Broken pipe");
    transport->push(kInit);
    auto done = asio::co_spawn(ctx, serve(std::make_shared<FakeHandler>(), transport), asio::use_future);
    ctx.run();
    EXPECT_EQ(done.get().error(), "Send message error Broken pipe, when sending initialize response");
  }
  {
    asio::io_context ctx;
    auto transport = std::make_shared<MemoryTransport>(ctx.get_executor());
    auto signal = std::make_shared<SessionSignal>();
    transport->push(kInit);
    auto done = asio::co_spawn(ctx, serve(std::make_shared<FakeHandler>(), transport, signal), asio::use_future);
    ctx.run_one();  // the session waits for the initialized notification
    while (transport->sent().empty()) ctx.run_one();
    // The initialize answer is out, and neither a notification nor an end of input is queued, so
    // only the signal can end the session. During the handshake that is an error; once serving,
    // the same signal ends it with success, as the last test shows.
    signal->fire();
    ctx.run();
    EXPECT_EQ(done.get().error(), "Cancelled");
  }
}

TEST_F(SessionTest, MethodTable) {
  handshake();
  // Each row is sent alone and its answer awaited before the next. The whole answer is compared,
  // so an unexpected extra key fails too.
  struct Row {
    json message;
    json expected;  // the whole answer
  };
  auto error = [](json id, int code, const char* message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  };
  auto ok = [](json id, json result) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; };
  // An unknown method and parameters of the wrong shape get the same answer: -32601 with the
  // method's name as its message. Task requests are told apart by what the tool declares: "fast"
  // declares nothing and refuses with -32602, "opt_task" gets -32603. The unknown "nope" with a
  // task also gets -32603, not "tool not found". A null task counts as none, and absent or null
  // arguments both reach the tool as {}.
  std::vector<Row> rows = {
      {request("text-id", "ping"), ok("text-id", json::object())},
      {request(3, "prompts/list", {{"cursor", "c"}}), ok(3, {{"prompts", json::array()}})},
      {request(4, "resources/list"), ok(4, {{"resources", json::array()}})},
      {request(5, "resources/templates/list"), ok(5, {{"resourceTemplates", json::array()}})},
      {request(6, "completion/complete",
               {{"ref", {{"type", "ref/prompt"}, {"name", "p"}}}, {"argument", {{"name", "a"}, {"value", "v"}}}}),
       ok(6, {{"completion", {{"values", json::array()}}}})},
      {request(7, "resources/read", {{"uri", "file:///x"}}), error(7, -32601, "resources/read")},
      {request(8, "prompts/get", {{"name", "x"}}), error(8, -32601, "prompts/get")},
      {request(9, "logging/setLevel", {{"level", "info"}}), error(9, -32601, "logging/setLevel")},
      {request(10, "tasks/list"), error(10, -32601, "tasks/list")},
      {request(11, "foo/bar"), error(11, -32601, "foo/bar")},
      {request(12, "tools/list", {{"cursor", 5}}), error(12, -32601, "tools/list")},
      {request(13, "completion/complete", {{"ref", "x"}}), error(13, -32601, "completion/complete")},
      // tools/call parameters that do not have the method's shape.
      {request(14, "tools/call", {{"arguments", json::object()}}), error(14, -32601, "tools/call")},
      {call(15, "fast", {{"arguments", "a string"}}), error(15, -32601, "tools/call")},
      {call(16, "fast", {{"task", "not an object"}}), error(16, -32601, "tools/call")},
      // Tool calls.
      {call(17, "Fast"), error(17, -32602, "tool not found")},
      {call(18, "fast "), error(18, -32602, "tool not found")},
      {call(19, "fast", {{"task", json::object()}}), error(19, -32602, "Tool does not support task-based invocation")},
      {call(20, "nope", {{"task", json::object()}}), error(20, -32603, "Task processing not implemented")},
      {call(21, "opt_task", {{"task", json::object()}}), error(21, -32603, "Task processing not implemented")},
      {call(22, "req_task"), error(22, -32601, "Tool requires task-based invocation")},
      {call(23, "fast", {{"task", nullptr}}),
       ok(23, {{"content", {{{"type", "text"}, {"text", "fast done"}}}}, {"isError", false}})},
      {call(24, "fail"), ok(24, {{"content", {{{"type", "text"}, {"text", "boom"}}}}, {"isError", true}})},
      {call(25, "rpc"), error(25, -32603, "tool internal")},
      {call(26, "args"), ok(26, {{"content", {{{"type", "text"}, {"text", "{}"}}}}, {"isError", false}})},
      {call(27, "args", {{"arguments", nullptr}}), ok(27, {{"content", {{{"type", "text"}, {"text", "{}"}}}}, {"isError", false}})},
      {call(28, "args", {{"arguments", {{"b", 1}}}}),
       ok(28, {{"content", {{{"type", "text"}, {"text", R"({"b":1})"}}}}, {"isError", false}})},
      {call(29, "throws"), error(29, -32603, "exploded")},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed request shows which row
  // it was.
  for (const auto& row : rows) EXPECT_EQ(ask(row.message), row.expected) << row.message.dump();
}

TEST_F(SessionTest, ToolsListIsSortedByteOrderInOneAnswer) {
  handshake();
  json answer = ask(request(1, "tools/list"));
  std::vector<std::string> names;
  for (const auto& t : answer["result"]["tools"]) names.push_back(t["name"]);
  // In byte order a prefix comes first, so "a" stands before "args" and "fast" before "fast_b".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "args", "fail", "fast", "fast_b", "opt_task", "reports",
                                             "req_task", "rpc", "slow", "throws"}));
  EXPECT_FALSE(answer["result"].contains("nextCursor"));
  // A tool without declared task support shows just these three keys; nothing about tasks is
  // written for it.
  json first = answer["result"]["tools"][0];
  EXPECT_EQ(first, (json{{"name", "a"},
                         {"description", "tool a"},
                         {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}));
}

TEST_F(SessionTest, AnswersLeaveInFinishingOrderAndPingIsNotDelayed) {
  handshake();
  transport->push(call(1, "slow"));
  transport->push(call(2, "fast"));
  transport->push(request(3, "ping"));
  // Three counts the initialize answer plus two more. The slow call cannot be among them, as it
  // has not been released yet.
  auto sent = transport->wait_sent(3);
  ASSERT_EQ(sent.size(), 3u);
  // Collected as a set because the fast call and the ping may be answered in either order.
  std::set<json> early = {sent[1]["id"], sent[2]["id"]};
  EXPECT_EQ(early, (std::set<json>{2, 3}));
  handler->release = true;
  sent = transport->wait_sent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["id"], 1);
  EXPECT_EQ(sent[3]["result"]["content"][0]["text"], "slow done");
}

TEST_F(SessionTest, ACancelledCallStopsAndIsNotAnswered) {
  handshake();
  // A second call of the same tool runs beside the first, to show that the cancellation ends only
  // the call whose id it names.
  transport->push(call("c1", "slow"));
  transport->push(call("kept", "slow"));
  transport->push(notification("notifications/cancelled", {{"requestId", "c1"}, {"reason", "user"}}));
  transport->push(notification("notifications/cancelled", {{"requestId", 999}}));  // not running
  transport->push(notification("notifications/x-custom"));
  transport->push(json{{"jsonrpc", "2.0"}, {"id", 77}, {"result", json::object()}});  // answers nothing
  // Messages are read in order, so this answer proves that the session has taken all the lines
  // above and is still serving.
  EXPECT_EQ(ask(request(5, "ping"))["id"], 5);
  // The cancelled call ends on another thread, so its counter is polled for up to 500 times 10 ms,
  // about 5 seconds.
  for (int i = 0; i < 500 && handler->slow_cancelled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handler->slow_cancelled, 1);
  // Set only after the cancellation was seen; released earlier, the cancelled call could have
  // finished normally.
  handler->release = true;
  auto sent = transport->wait_sent(3);
  // The three are the answers to initialize, the ping and the kept call, in that order.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["id"], "kept");
  EXPECT_EQ(handler->slow_finished, 1);
  EXPECT_TRUE(finish().has_value());
  // Neither the cancelled call, the notifications nor the response got an answer.
  EXPECT_EQ(transport->sent().size(), 3u);
}

// A call whose request carried _meta.progressToken gets notifications/progress with that token,
// in order, before its answer; without a token it gets none.
TEST_F(SessionTest, ProgressGoesToTheCallThatAskedBeforeItsAnswer) {
  handshake();
  const size_t before = transport->sent().size();
  transport->push(call(7, "reports", {{"_meta", {{"progressToken", "tok-1"}}}}));
  // One reporting call writes three messages: two notifications and then its answer.
  auto sent = transport->wait_sent(before + 3);
  ASSERT_EQ(sent.size(), before + 3);
  auto note = [](json params) {
    return json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}};
  };
  EXPECT_EQ(sent[before],
            note({{"progressToken", "tok-1"}, {"progress", 1}, {"total", 2}, {"message", "half way"}}));
  EXPECT_EQ(sent[before + 1], note({{"progressToken", "tok-1"}, {"progress", 2}}));
  EXPECT_EQ(sent[before + 2]["id"], 7);
  EXPECT_EQ(result_of(sent[before + 2])["content"][0]["text"], "reported");

  // An integer token is echoed as it came; no token, no notification.
  transport->push(call(8, "reports", {{"_meta", {{"progressToken", 42}}}}));
  sent = transport->wait_sent(before + 6);
  ASSERT_EQ(sent.size(), before + 6);
  EXPECT_EQ(sent[before + 3]["params"]["progressToken"], 42);
  // ask() returns the first message after its request, so a stray notification would be taken for
  // the answer and fail this check. The total below then grows by one only.
  EXPECT_EQ(result_of(ask(call(9, "reports")))["content"][0]["text"], "not asked");
  EXPECT_EQ(transport->sent().size(), before + 7);
}

TEST_F(SessionTest, AnswersOfRequestsRunningAtTheEndAreNotSent) {
  handshake();
  transport->push(call(1, "slow"));
  // The ping's answer shows that the slow call before it was read, so the input does end while
  // that call is running.
  EXPECT_EQ(ask(request(2, "ping"))["id"], 2);
  EXPECT_TRUE(finish().has_value());
  // The call still running is given up: it stops, and its answer is never sent.
  for (int i = 0; i < 500 && handler->slow_cancelled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handler->slow_cancelled, 1);
  handler->release = true;
  // Leaves time for a late answer to be written, so that the count below would notice it. The two
  // expected are for initialize and the ping.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(transport->sent().size(), 2u);
}

TEST_F(SessionTest, UnreadableLineEndsTheSessionSkippableOneDoesNot) {
  handshake();
  // jsonrpc 1.0 with a method of no protocol and no id: skipped.
  transport->push(std::string(R"({"jsonrpc":"1.0","method":"notifications/x-custom"})"));
  // An answer here means that the line before was passed over without ending the session.
  EXPECT_EQ(ask(request(1, "ping"))["id"], 1);
  // The same with a protocol notification ends the session like the end of input.
  transport->push(std::string(R"({"jsonrpc":"1.0","method":"notifications/progress"})"));
  // Queued behind the line that ends the session, so it must stay unanswered: the count at the end
  // allows only initialize and the first ping.
  transport->push(request(2, "ping"));
  // The test has not called end(), so the session has to finish on account of that line alone.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(transport->sent().size(), 2u);
}

TEST_F(SessionTest, SessionSignalEndsServing) {
  handshake();
  EXPECT_EQ(ask(request(1, "ping"))["id"], 1);
  // The input stays open, so only the signal can end the session, and after a completed handshake
  // that counts as success.
  signal->fire();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

}  // namespace
}  // namespace brindlex::mcp
