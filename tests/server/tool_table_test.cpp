/*
 * Checks the table of MCP tools through its handler: names, descriptions, input schemas, lookup,
 * the reading of arguments, and the server's own information. The fixture hands a ToolSet made
 * from a default AppConfig to a BrindlexHandler and runs each call as a coroutine on an io_context
 * of its own. The calls made here end at one of three stages, the name lookup, the reading of
 * arguments or the first remote step, and the tests fix the answer given at each.
 */
#include "server/tool_table.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/server_info.hpp"
#include "support/golden_table.hpp"
#include "support/temp_home.hpp"
#include "tools/status_tools.hpp"
#include "tools/tool_guard.hpp"

namespace brindlex {
namespace {

using nlohmann::json;

// Members are built in the order they stand in: the temporary home is there before the tool set,
// and server before handler, whose initializer uses it. They are destroyed in reverse, so the home
// goes last.
class ToolTableTest : public ::testing::Test {
 protected:
  test::TempHome home;
  std::shared_ptr<const ToolSet> server = std::make_shared<const ToolSet>(AppConfig{});
  BrindlexHandler handler{server};

  // co_spawn from outside only queues the coroutine; ctx.run() carries it out on this thread and
  // returns when no work is left. Calling f.get() before that would wait forever. An exception
  // leaving the coroutine comes out of get().
  mcp::ToolOutcome call(const std::string& name, json arguments) {
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, handler.call_tool(name, std::move(arguments)), boost::asio::use_future);
    ctx.run();
    return f.get();
  }
};

TEST_F(ToolTableTest, HoldsTheThirtyThreeToolsWithDescriptions) {
  auto records = handler.list_tools();
  std::vector<std::string> names;
  for (const auto& r : records) {
    names.push_back(r.name);
    EXPECT_FALSE(r.description.empty()) << r.name;
    EXPECT_FALSE(r.task_support) << r.name;
    ASSERT_TRUE(r.input_schema) << r.name;
  }
  ASSERT_EQ(names.size(), 33u);
  EXPECT_EQ(names.front(), "get_workspace_info");  // construction order
  // Sorted only after the first name was checked, because sorting destroys the construction order.
  // The golden names are in sorted order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, test::golden_tool_names());
}

// The tool boundary says what each of its named tools could not do: a name it holds that is no
// tool of the table (a typo, a renamed tool) would never be said.
TEST_F(ToolTableTest, EveryToolTheBoundaryNamesIsATool) {
  const auto named = tools_saying_what_they_do();
  // A name added to or dropped from the boundary's list shows here even when each remaining name
  // is a tool.
  EXPECT_EQ(named.size(), 24u);
  for (std::string_view name : named) EXPECT_TRUE(handler.get_tool(name).has_value()) << name;
}

TEST_F(ToolTableTest, SchemasOfRecordsAndOfParameterlessTools) {
  // A tool without parameters still has a schema, an object with empty properties and neither
  // "$schema" nor "title".
  const json empty = {{"type", "object"}, {"properties", json::object()}};
  for (const char* name : {"get_workspace_info", "list_pipelines", "list_running_pipelines", "get_templates",
                           "get_generation_guide", "list_installed_plugins", "open_plugin_dir"})
    EXPECT_EQ(*handler.get_tool(name)->input_schema, empty) << name;

  auto status = handler.get_tool("check_status")->input_schema;
  EXPECT_EQ((*status)["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ((*status)["title"], "StatusParams");
  EXPECT_EQ((*status)["type"], "object");
  EXPECT_EQ((*status)["required"], json::array({"run_name"}));
  EXPECT_EQ((*status)["properties"]["run_name"]["type"], "string");

  // One record serves two tools with one shared schema.
  EXPECT_EQ(handler.get_tool("validate_pipeline")->input_schema.get(),
            handler.get_tool("review_pipeline")->input_schema.get());
  // Server objects built later share the schemas too.
  BrindlexHandler second{std::make_shared<const ToolSet>(AppConfig{})};
  // Compares addresses, not contents. status still holds the first schema, so its address cannot
  // have been given to a new one in the meantime.
  EXPECT_EQ(second.get_tool("check_status")->input_schema.get(), status.get());
}

TEST_F(ToolTableTest, LookupIsExact) {
  EXPECT_TRUE(handler.get_tool("check_status"));
  EXPECT_FALSE(handler.get_tool("Check_Status"));
  EXPECT_FALSE(handler.get_tool("check_status "));
  EXPECT_FALSE(handler.get_tool(""));
  auto r = call("Check_Status", json::object());
  ASSERT_FALSE(r);
  // An unknown name is an error of the request itself, with a code, not an answer marked is_error
  // as a tool that ran would give.
  EXPECT_EQ(r.error().code, mcp::kInvalidParams);
  EXPECT_EQ(r.error().message, "tool not found");
}

TEST_F(ToolTableTest, ArgumentsAreReadIntoTheRecordBeforeTheToolRuns) {
  auto missing = call("build_image", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, mcp::kInvalidParams);
  EXPECT_EQ(missing.error().message, "failed to deserialize parameters: missing field `pipeline_dir`");

  // Both values have the wrong type, but only one is reported. json keeps object keys sorted, so
  // image_name with 7 comes before pipeline_dir with 5, and the message is about the 7.
  auto wrong = call("build_image", json{{"pipeline_dir", 5}, {"image_name", 7}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "failed to deserialize parameters: invalid type: integer `7`, expected a string");

  // Unknown keys are ignored: the tool runs once its arguments are read (and, with no analysis
  // machine configured, stops at its first remote step, saying so rather than what it would have found).
  auto ran = call("configure_input", json{{"image_name", "i"}, {"extra", {1, 2}}});
  // Two levels of failure: the outcome holds a value because the tool ran and answered, and
  // is_error marks that answer as a failure.
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->is_error);
  EXPECT_EQ(ran->text,
            "Cannot reach the analysis machine: no SSH host is set (set up the SSH server or the cloud machine in the "
            "Brindlex app)\nCould not open the input editor for the pipeline: nothing was observed there, so no "
            "outcome is known. Check that the analysis machine is running and that its connection settings in the "
            "Brindlex app are right, then try again.");
}

TEST(ServerInfo, InstructionsAreTheFiveSections) {
  auto text = server_instructions();
  // The size is in bytes, not characters: the dash in the first line alone takes three. Any edit
  // to the instructions changes this number.
  EXPECT_EQ(text.size(), 3526u);
  // 31 line feeds and none at the end make 32 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("Brindlex MCP Server \xE2\x80\x94 Bioinformatics pipeline management.\n"));
  EXPECT_TRUE(text.ends_with("Duplicate names and version upgrades are handled automatically by the tools."));
  EXPECT_NE(text.find("(e.g. C:\\Users\\me\\data\\input.fastq or C:/Users/me/data)"), std::string_view::npos);
  auto info = server_info();
  EXPECT_EQ(info.instructions, text);
  EXPECT_EQ(info.name, "brindlex");
  EXPECT_FALSE(info.version.empty());
}

}  // namespace
}  // namespace brindlex
