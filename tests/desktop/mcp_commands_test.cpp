// The daemon restart, token rotation and registration against real daemons on loopback.
#include "desktop/mcp_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "core/config.hpp"
#include "http/client.hpp"
#include "core/token.hpp"
#include "fake_shell.hpp"
#include "server/registration.hpp"
#include "support/temp_home.hpp"

namespace brindlex::desktop {
namespace {

using nlohmann::json;
using tcp = boost::asio::ip::tcp;

// Binding to port 0 lets the system pick an unused port. The acceptor closes when the function
// returns, so the number is released for the daemon to bind, not held for it.
std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Polls because a status of "null" means no daemon is available yet. It makes up to 100 tries with
// 50 ms pauses, so it gives up after about 5 seconds and returns a JSON null. Callers therefore
// assert is_object() before they index the result.
json status(test::Desk& desk) {
  for (int i = 0; i < 100; ++i) {
    auto r = desk("get_mcp_status");
    if (r.answer.text != "null") return json::parse(r.answer.text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Returns 0 when no HTTP answer arrives at all. That keeps a stopped daemon (0) apart from a
// running one that refuses the token (401).
unsigned health(std::uint16_t port, const std::string& token) {
  HttpClient client;
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  req.headers = {{"Authorization", "Bearer " + token}};
  auto r = client.send(req);
  return r ? r->status : 0;
}

// Reads the file afresh on each call, so a check sees what the latest registration wrote. If the
// entry is missing from the object, the non-const operator[] gives null instead of throwing, and
// the text searches below then fail and print it.
json gemini_entry() {
  return json::parse(brindlex::test::read_file(gemini_cli_config_path()))["mcpServers"]["brindlex"];
}

TEST(McpCommands, PortChangeRotationAndRegistration) {
  brindlex::test::TempHome home;
  test::Desk desk;
  // Gemini CLI holds an entry; Claude Desktop and Codex CLI are not installed.
  std::filesystem::create_directories(gemini_cli_config_path().parent_path());
  // The entry starts with an address and token that no daemon here uses, so the later checks on
  // its URL and bearer token can pass only if a restart and a rotation rewrite it.
  ASSERT_TRUE(register_mcp_server(McpClient::GeminiCli, "http://127.0.0.1:1/mcp", "stale"));
  AppConfig config;
  config.mcp_port = free_port();
  ASSERT_TRUE(config.save());

  init_state(desk.state);
  json first = status(desk);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["configured_port"], config.mcp_port);
  // Compares the raw text because parsing into json sorts the keys and would hide that "url" comes
  // first.
  EXPECT_TRUE(desk("get_mcp_status").answer.text.starts_with(R"({"url":"http://127.0.0.1:)"));

  // Below 1024: nothing happens, the daemon keeps serving.
  for (int port : {0, 80, 1023}) EXPECT_EQ(desk("set_mcp_port", {{"port", port}}).answer.text, "Port must be >= 1024");
  // Uses the port and token from before the three refused calls, so a 200 shows that the same
  // daemon survived them.
  EXPECT_EQ(health(first["bound_port"], first["token"]), 200u);

  // A port taken by another program: the daemon binds a following one.
  boost::asio::io_context io;
  // This acceptor lives until the end of the test, so the configured port stays taken during the
  // rotation further down as well as during this port change.
  tcp::acceptor blocker(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t blocked = blocker.local_endpoint().port();
  EXPECT_EQ(desk("set_mcp_port", {{"port", blocked}}).answer.text, "null");
  json moved = status(desk);
  ASSERT_TRUE(moved.is_object());
  // The two ports answer different questions: configured_port is what was asked for, bound_port is
  // where the daemon really listens. If 50000 is blocked, the first stays 50000 and the second is
  // another number.
  EXPECT_EQ(moved["configured_port"], blocked);
  EXPECT_NE(moved["bound_port"], blocked);
  EXPECT_EQ(health(first["bound_port"], first["token"]), 0u) << "the old daemon is gone";
  auto saved = AppConfig::load();
  EXPECT_EQ(saved.mcp_port, blocked);
  // The settings keep both numbers too: mcp_port holds the request and mcp_actual_port the port in
  // use.
  EXPECT_EQ(saved.mcp_actual_port, moved["bound_port"].get<std::uint16_t>());
  EXPECT_NE(gemini_entry().dump().find(moved["url"].get<std::string>()), std::string::npos) << gemini_entry().dump();

  // Rotation: the old token is refused, the new one accepted, Gemini CLI's entry carries it.
  const std::string old_token = moved["token"];
  auto rotated = desk("rotate_mcp_token");
  ASSERT_TRUE(rotated.answer.ok) << rotated.answer.text;
  // The answer is a JSON string, so it must be parsed to drop the quotes before it is compared
  // with a plain token.
  const std::string new_token = json::parse(rotated.answer.text);
  EXPECT_NE(new_token, old_token);
  json after = status(desk);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["token"], new_token);
  // The rotation restarts from the configured port, not from the substitute that was bound before.
  // The health checks below take bound_port from the new status because the restart may settle on
  // another port.
  EXPECT_EQ(after["configured_port"], blocked);
  // A 401 rather than 0 proves that the daemon answered and turned the old token down.
  EXPECT_EQ(health(after["bound_port"], old_token), 401u);
  EXPECT_EQ(health(after["bound_port"], new_token), 200u);
  EXPECT_NE(gemini_entry().dump().find("Bearer " + new_token), std::string::npos) << gemini_entry().dump();

  // Only applications that are found are registered and named. Claude Desktop joins the list once
  // its settings directory exists, even though no settings file was put there.
  EXPECT_EQ(desk("register_mcp").answer.text, R"(["Gemini CLI"])");
  std::filesystem::create_directories(claude_desktop_config_path().parent_path());
  EXPECT_EQ(desk("register_mcp").answer.text, R"(["Claude Desktop","Gemini CLI"])");
}

TEST(McpCommands, ClientListShowsEveryApplicationWithItsState) {
  brindlex::test::TempHome home;
  test::Desk desk;
  // The directory alone makes Claude Code count as found, although its entry would go in
  // .claude.json beside it. It stays unregistered because nothing writes an entry.
  std::filesystem::create_directories(home.path() / ".claude");
  // Registering is enough to make Cursor both found and registered, even with an empty address and
  // token.
  ASSERT_TRUE(register_mcp_server(McpClient::Cursor, "", ""));
  auto r = desk("get_mcp_clients");
  ASSERT_TRUE(r.answer.ok) << r.answer.text;
  const json list = json::parse(r.answer.text);
  ASSERT_EQ(list.size(), 5u);
  const std::vector<std::tuple<std::string, std::filesystem::path, bool, bool>> expected = {
      {"Claude Desktop", claude_desktop_config_path(), false, false},
      {"Gemini CLI", gemini_cli_config_path(), false, false},
      {"Codex CLI", codex_cli_config_path(), false, false},
      {"Claude Code", home.path() / ".claude.json", true, false},
      {"Cursor", home.path() / ".cursor" / "mcp.json", true, true},
  };
  // Compares by index, so the order of the applications is checked as well as their fields. The
  // size assertion above keeps list[i] in range.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, path, found, registered] = expected[i];
    EXPECT_EQ(list[i], (json{{"name", name}, {"config_path", path.string()}, {"found", found}, {"registered", registered}}));
  }
}

TEST(McpCommands, EmptySlotAndRefusedRotationPort) {
  brindlex::test::TempHome home;
  test::Desk desk;
  // init_state has not been called here, so there is no daemon to report on or to register.
  EXPECT_EQ(desk("get_mcp_status").answer.text, "null");
  EXPECT_EQ(desk("register_mcp").answer.text, "MCP server not started yet");

  // A hand-edited port below 1024: the token file is not touched.
  AppConfig config;
  config.mcp_port = 0;
  ASSERT_TRUE(config.save());
  auto token = load_or_create_mcp_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(desk("rotate_mcp_token").answer.text, "Port must be >= 1024");
  // Loading returns the stored token when there is one, so an equal value shows that the port was
  // checked before a new token was written.
  EXPECT_EQ(*load_or_create_mcp_token(), *token);

  // From an empty slot a rotation restarts on the configured port.
  config.mcp_port = free_port();
  ASSERT_TRUE(config.save());
  auto rotated = desk("rotate_mcp_token");
  ASSERT_TRUE(rotated.answer.ok) << rotated.answer.text;
  // Nothing but the rotation has started a daemon in this test, so a status object here means the
  // rotation filled the slot itself.
  json s = status(desk);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["configured_port"], config.mcp_port);
  EXPECT_EQ(s["token"], json::parse(rotated.answer.text));
}

}  // namespace
}  // namespace brindlex::desktop
