#pragma once
// What the tool tests against the SSH test host share: a tool call run to its end, and a fixture
// holding the test host, a temporary HOME, a fresh remote directory, settings pointed at both and
// a ToolSet on them.
//
// Usage:
//   class MyTools : public brindlex::test::RemoteToolTest {
//    protected:
//     MyTools() : RemoteToolTest("my-tools") {}
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
//       ...  // e.g. settings.output_dir = "out"; save();
//     }
//   };
//   TEST_F(MyTools, X) { auto answer = test::call(list_files(*server, ListFilesParams{dir})); }
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.hpp"
#include "base/shell_escape.hpp"
#include "mcp/tool.hpp"
#include "mcp/transport.hpp"
#include "mcp/message.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "tools/remote_ops.hpp"
#include "tools/tool_set.hpp"

namespace brindlex::test {

// A result whose text came as the answer's JSON string, with that text as it reads.
inline mcp::ToolResult as_text(mcp::ToolResult result) {
  if (!result.text_is_json) return result;
  auto text = nlohmann::json::parse(result.text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(text.is_string()) << result.text.substr(0, 200);
  return {text.is_string() ? text.get<std::string>() : std::string(), result.is_error, false};
}

// A message written in pieces, kept as its line; its answer read back, once it is checked to be
// the line the whole answer would have been, byte for byte.
struct CapturedLine final : mcp::MessagePieces {
  std::string line;
  bool ended = false;
  void write(std::string piece) override {
    EXPECT_FALSE(ended);
    line += piece;
  }
  void end() override { ended = true; }
  mcp::ToolResult answer(const nlohmann::json& id) const {
    EXPECT_TRUE(ended);
    auto message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) {
      ADD_FAILURE() << "not one JSON message: " << line.substr(0, 200);
      return mcp::ToolResult::error("not JSON");
    }
    const auto& result = message["result"];
    mcp::ToolResult out{result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
    EXPECT_TRUE(line == mcp::tool_response_text(id, out.text, out.is_error)) << line.substr(0, 200);
    return out;
  }
};

// The answer of one tool call (a text written as JSON read back as text); a JSON-RPC error, or a
// failure handed up to the tool boundary, instead fails the test.
inline mcp::ToolResult call(boost::asio::awaitable<mcp::ToolOutcome> task) {
  auto outcome = run_to_end(std::move(task));
  EXPECT_TRUE(outcome.has_value());
  return as_text(outcome.value_or(mcp::ToolResult::error("rpc error")));
}
inline mcp::ToolResult call(ToolSet::Outcome task) {
  auto answer = run_to_end(std::move(task));
  if (!answer) {
    ADD_FAILURE() << "handed up: " << answer.error().text;
    return mcp::ToolResult::error("handed up: " + answer.error().text);
  }
  EXPECT_TRUE(answer->has_value());
  return as_text(answer->value_or(mcp::ToolResult::error("rpc error")));
}

// The SSH error of a tool call that could not reach the host: its body hands the face's failure
// up to the tool boundary (which answers for it) and never answers as if the host had been asked.
inline std::string unreachable_error(ToolSet::Outcome task) {
  auto answer = run_to_end(std::move(task));
  if (answer) {
    ADD_FAILURE() << "answered: " << (*answer ? (*answer)->text : answer->error().message);
    return {};
  }
  EXPECT_TRUE(unreached(answer.error())) << answer.error().text;
  return answer.error().text;
}

// A value as one word of a command line run on the test host.
inline std::string q(std::string_view value) { return quote_word(value); }

// Digits that keep the names of one test apart from those of tests running beside it on the
// shared host and Docker engine.
inline std::string unique_suffix() {
  std::random_device rd;
  return std::to_string(rd() % 100000000u) + std::to_string(rd() % 100000000u);
}
inline std::string unique_name(std::string_view prefix) { return std::string(prefix) + unique_suffix(); }

class RemoteToolTest : public ::testing::Test {
 protected:
  // `dir_prefix` names the fresh remote directory; when `dir_is_workspace`, it is also the
  // settings' repo_path, so the pipelines, input and output directories lie inside it.
  explicit RemoteToolTest(std::string dir_prefix, bool dir_is_workspace = true)
      : dir_prefix_(std::move(dir_prefix)), dir_is_workspace_(dir_is_workspace) {}

  // Settings for the shared sshd (key login), saved to the temporary HOME before the server starts.
  void SetUp() override {
    host = &TestHost::get();
    dir = host->make_remote_dir(dir_prefix_);
    settings = host->config(AuthKind::Key);
    if (dir_is_workspace_) settings.repo_path = dir;
    ASSERT_NO_FATAL_FAILURE(save());
    server.emplace(settings);
  }

  // The tools read the settings file afresh for every call: a change counts once saved.
  void save() { ASSERT_TRUE(settings.save().has_value()); }

  // Runs `command` as the test account inside `dir`; it must succeed.
  void sh(const std::string& command) {
    auto r = host->run_as_user("cd " + q(dir) + " && " + command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  }

  TestHost* host = nullptr;
  TempHome home;
  AppConfig settings;
  std::optional<ToolSet> server;
  std::string dir;

 private:
  std::string dir_prefix_;
  bool dir_is_workspace_;
};

}  // namespace brindlex::test
