/*
 * Holds the tool list and the instructions text the server hands out against recorded golden
 * files, and the order of the handler's tools against a list written here. The first test parses
 * both sides as ordered JSON and compares them tool by tool; the second builds a handler from a
 * default configuration.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "golden/golden.hpp"
#include "core/config.hpp"
#include "server/server_info.hpp"
#include "server/tool_table.hpp"
#include "support/temp_home.hpp"

namespace brindlex {
namespace {

using nlohmann::ordered_json;

// Every description, parameter text and schema as a client reads them, keys in their order.
TEST(ToolsListGolden, ListIsTheRecordedOne) {
  // The recorded text has a placeholder where the registry address stands. It is filled with the
  // compiled-in default, so a build with another default still matches.
  const auto expected = ordered_json::parse(test::golden("tools_list.json", {{"@REGISTRY_URL@", BRINDLEX_DEFAULT_REGISTRY_URL}}));
  const auto actual = ordered_json::parse(*ToolTable::shared().list_text());
  // An ASSERT, since the loop indexes both arrays by the expected length: a shorter actual list
  // would be read past its end.
  ASSERT_EQ(actual["tools"].size(), expected["tools"].size());
  // Each tool is compared as its own dump, so a failure names one tool instead of printing the
  // whole list.
  for (size_t i = 0; i < expected["tools"].size(); ++i)
    EXPECT_EQ(actual["tools"][i].dump(), expected["tools"][i].dump()) << expected["tools"][i]["name"];
}

TEST(ToolsListGolden, TableOrderAndInstructions) {
  test::TempHome home;
  BrindlexHandler handler{std::make_shared<const ToolSet>(AppConfig{})};
  std::vector<std::string> names;
  for (const auto& r : handler.list_tools()) names.push_back(r.name);
  const std::vector<std::string> order = {
      "get_workspace_info", "search_pipelines", "list_pipelines", "download_pipeline", "upload_pipeline",
      "publish_pipeline", "unpublish_pipeline", "validate_pipeline", "review_pipeline", "build_image",
      "check_build_status", "dry_run", "mount_s3_bucket", "configure_input", "execute_pipeline",
      "list_running_pipelines", "check_status", "cleanup_failed", "delete_pipeline", "create_symlink",
      "remove_symlink", "list_files", "read_file", "download_results", "write_file", "prepare_input",
      "check_download_status", "remove_input", "show_results", "get_templates", "get_generation_guide",
      "list_installed_plugins", "open_plugin_dir"};
  // Vector equality checks count, names and order together: a tool added, dropped or moved in the
  // table needs the same edit here.
  EXPECT_EQ(names, order);
  EXPECT_EQ(server_instructions(), test::golden("instructions.txt"));
}

}  // namespace
}  // namespace brindlex
