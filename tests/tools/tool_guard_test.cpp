/*
 * Checks how failures inside a tool call become the text its caller reads. unquotable_answer is
 * tested directly, while small coroutine bodies that fail or succeed are wrapped in
 * guarded_tool_call and driven by run_to_end. The failures are made up locally, so no SSH test
 * host is involved.
 */
#include "tools/tool_guard.hpp"

#include <gtest/gtest.h>

#include "base/shell_escape.hpp"
#include "support/run_to_end.hpp"
#include "ssh/remote.hpp"

namespace brindlex {
namespace {

using json = nlohmann::json;

// The value is shown as a JSON string, so a line feed appears escaped and the answer stays on one
// line: for "files" and a, line feed, b it begins Refused: files "a\nb".
std::string refused(std::string_view field, const std::string& value) {
  return "Refused: " + std::string(field) + " " + json(value).dump() +
         " holds a line feed, carriage return or NUL character, which no remote path or name may hold";
}

// The refusal names the argument the value came from, also when the tool built a longer value
// around it (or quoted a part of it); free text holding a line feed is never blamed.
TEST(ToolGuard, UnquotableValueIsNamedAfterItsArgument) {
  // The offending values sit in a plain string, an array element and an object key, so the search
  // has to look inside nested arguments. "content" also holds a line feed but must not be named.
  const json args = {{"content", "line one\nline two"},
                     {"output_dir", "/srv/crafted\nx"},
                     {"files", {"Snakefile", "a\nb"}},
                     {"descriptions", {{"reads\r", "R1"}}}};
  // The first two values are longer paths built around an argument, the third is an object key
  // itself, and the last matches no argument and so falls back to "a value".
  struct Case {
    std::string value, answer;
  } cases[] = {
      {"/srv/crafted\nx/demo", refused("output_dir", "/srv/crafted\nx")},
      {"/home/u/p/a\nb", refused("files", "a\nb")},
      {"reads\r", refused("descriptions", "reads\r")},
      {"/repo\n/from-the-settings", refused("a value", "/repo\n/from-the-settings")},
  };
  for (const auto& c : cases) EXPECT_EQ(unquotable_answer(args, c.value), c.answer) << c.value;
  // The explicit length 3 keeps the NUL and the y; without it the string would end after x. Null
  // arguments leave nothing to name.
  EXPECT_EQ(unquotable_answer(json(), std::string("x\0y", 3)), refused("a value", std::string("x\0y", 3)));
}

// A tool body that runs a command holding an unquotable value: the face refuses it before
// anything runs, and the body hands the refusal up.
ToolSet::Outcome quoting_unquotable() {
  auto ran = co_await remote::run(SshTarget{"127.0.0.1", 1, "nobody", {}}, "ls -- " + quote_word("/p\n1"));
  if (unreached(ran)) co_return pass_up(ran);
  co_return mcp::ToolResult::success("Uploaded /p1");
}

// The failure is taken by value so that the coroutine frame owns it; a reference to the caller's
// temporary could dangle once the body resumes.
ToolSet::Outcome handing_up(RemoteFailure failure) {
  co_return std::unexpected(std::move(failure));
  co_return mcp::ToolResult::success("Build failed");
}

ToolSet::Outcome answering() { co_return mcp::ToolResult::success("done"); }

TEST(ToolGuard, BoundaryTurnsRefusalsAndUnreachableMachinesIntoErrorAnswers) {
  auto quoted = test::run_to_end(guarded_tool_call("upload_pipeline", {{"pipeline_dir", "/p\n1"}}, quoting_unquotable()));
  // A refusal is still a tool result with is_error set, not a JSON-RPC error, so the outcome must
  // hold a value before it is read.
  ASSERT_TRUE(quoted.has_value());
  EXPECT_TRUE(quoted->is_error);
  EXPECT_EQ(quoted->text, refused("pipeline_dir", "/p\n1"));

  auto unreachable = test::run_to_end(guarded_tool_call(
      "check_build_status", json::object(),
      handing_up({SshFailureKind::never_ran, "TCP connect failed: Connection refused (after 3 attempts)", {}})));
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_TRUE(unreachable->is_error);
  EXPECT_EQ(unreachable->text,
            "Cannot reach the analysis machine: TCP connect failed: Connection refused (after 3 attempts)\n"
            "Could not check the image build: nothing was observed there, so no outcome is known. Check that the "
            "analysis machine is running and that its connection settings in the Brindlex app are right, then try "
            "again.");
  // A tool name without wording of its own gets the general sentence about remote commands.
  EXPECT_EQ(unreachable_answer("some_new_tool", "e"),
            "Cannot reach the analysis machine: e\nCould not run its remote commands: nothing was observed there, so "
            "no outcome is known. Check that the analysis machine is running and that its connection settings in the "
            "Brindlex app are right, then try again.");

  auto refusal = test::run_to_end(
      guarded_tool_call("list_files", json::object(), handing_up({SshFailureKind::refused, "rbash", {}})));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(refusal->is_error);
  EXPECT_EQ(refusal->text, refused_answer("list_files", "rbash"));
  // The literal opening pins the wording itself, which comparing with refused_answer alone would
  // not.
  EXPECT_TRUE(refusal->text.starts_with("The analysis machine does not run commands for this account: rbash\n"
                                               "Could not list the files: nothing ran there"))
      << refusal->text;

  // A successful answer passes the boundary unchanged.
  auto plain = test::run_to_end(guarded_tool_call("x", json::object(), answering()));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text, "done");
  EXPECT_FALSE(plain->is_error);
}

}  // namespace
}  // namespace brindlex
