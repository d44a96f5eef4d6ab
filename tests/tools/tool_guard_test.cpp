#include "tools/tool_guard.hpp"

#include <gtest/gtest.h>

#include "base/shell_escape.hpp"
#include "support/run_to_end.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

using json = nlohmann::json;

std::string refused(std::string_view field, const std::string& value) {
  return "Refused: " + std::string(field) + " " + json(value).dump() +
         " holds a line feed, carriage return or NUL character, which no remote path or name may hold";
}

// The refusal names the argument the value came from, also when the tool built a longer value
// around it (or quoted a part of it); free text holding a line feed is never blamed.
TEST(ToolGuard, UnquotableValueIsNamedAfterItsArgument) {
  const json args = {{"content", "line one\nline two"},
                     {"output_dir", "/srv/crafted\nx"},
                     {"files", {"Snakefile", "a\nb"}},
                     {"descriptions", {{"reads\r", "R1"}}}};
  struct Case {
    std::string value, answer;
  } cases[] = {
      {"/srv/crafted\nx/demo", refused("output_dir", "/srv/crafted\nx")},
      {"/home/u/p/a\nb", refused("files", "a\nb")},
      {"reads\r", refused("descriptions", "reads\r")},
      {"/repo\n/from-the-settings", refused("a value", "/repo\n/from-the-settings")},
  };
  for (const auto& c : cases) EXPECT_EQ(unquotable_answer(args, c.value), c.answer) << c.value;
  EXPECT_EQ(unquotable_answer(json(), std::string("x\0y", 3)), refused("a value", std::string("x\0y", 3)));
}

boost::asio::awaitable<mcp::ToolOutcome> throwing_unquotable() {
  (void)quote_word("/p\n1");
  co_return mcp::ToolResult::success("Uploaded /p1");
}

boost::asio::awaitable<mcp::ToolOutcome> throwing_unreachable() {
  throw MachineUnreachable("TCP connect failed: Connection refused (after 3 attempts)");
  co_return mcp::ToolResult::success("Build failed");
}

boost::asio::awaitable<mcp::ToolOutcome> answering() { co_return mcp::ToolResult::success("done"); }

TEST(ToolGuard, BoundaryTurnsRefusalsAndUnreachableMachinesIntoErrorAnswers) {
  auto quoted = test::run_to_end(guarded_tool_call("upload_pipeline", {{"pipeline_dir", "/p\n1"}}, throwing_unquotable()));
  ASSERT_TRUE(quoted.has_value());
  EXPECT_TRUE(quoted->is_error);
  EXPECT_EQ(quoted->text, refused("pipeline_dir", "/p\n1"));

  auto unreachable = test::run_to_end(guarded_tool_call("check_build_status", json::object(), throwing_unreachable()));
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_TRUE(unreachable->is_error);
  EXPECT_EQ(unreachable->text,
            "Cannot reach the analysis machine: TCP connect failed: Connection refused (after 3 attempts)\n"
            "Could not check the image build: nothing was observed there, so no outcome is known. Check that the "
            "analysis machine is running and that its connection settings in the Brindlex app are right, then try "
            "again.");
  EXPECT_EQ(unreachable_answer("some_new_tool", "e"),
            "Cannot reach the analysis machine: e\nCould not run its remote commands: nothing was observed there, so "
            "no outcome is known. Check that the analysis machine is running and that its connection settings in the "
            "Brindlex app are right, then try again.");

  auto plain = test::run_to_end(guarded_tool_call("x", json::object(), answering()));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text, "done");
  EXPECT_FALSE(plain->is_error);
}

}  // namespace
}  // namespace brindlex
