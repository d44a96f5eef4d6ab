// The plugin commands through the dispatcher, against a registry and raw-file stand-in.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.hpp"
#include "fake_shell.hpp"
#include "support/http_stub.hpp"
#include "support/temp_home.hpp"
#include "tools/github.hpp"

namespace brindlex::desktop {
namespace {

using brindlex::test::StubRequest;
using brindlex::test::StubResponse;
using nlohmann::json;

TEST(PluginCommands, InstallListUpdateAndRemove) {
  brindlex::test::TempHome home;
  // The stub's handler captures this flag by reference, so setting it later makes the same running
  // server answer 503.
  bool registry_down = false;
  brindlex::test::HttpStub stub([&](const StubRequest& r) {
    if (r.path() == "/api/plugins") {
      if (registry_down) return StubResponse::text(503, "down");
      // The folder in the address is "vcf" but the plugin is called "vcf-viewer". The difference
      // shows which one is used where: downloads go to /raw/o/r/main/plugins/vcf/, while the
      // installed directory takes the plugin's name.
      return StubResponse::json(200, R"([{"name":"vcf-viewer","version":"1.0","github_url":"https://github.com/o/r/tree/main/plugins/vcf"}])");
    }
    if (r.path() == "/raw/o/r/main/plugins/vcf/manifest.json")
      return StubResponse::json(200, R"({"name":"vcf-viewer","version":"1.0","extensions":["vcf"],"description":"Variants"})");
    if (r.path() == "/raw/o/r/main/plugins/vcf/index.js") return StubResponse::text(200, "window.BrindlexPlugin = {};");
    return StubResponse::text(404, "404: Not Found");
  });
  // This replaces addresses kept outside the test, so the last line sets them back to empty for
  // tests that run later in the same process.
  set_github_bases_for_testing("", stub.base_url() + "/raw");
  AppConfig c;
  c.registry_url = stub.base_url();
  c.plugins_dir = (home.path() / "plugins").string();
  // The settings must be on disk before the first command, since they point the registry at the
  // stub and the plugins directory into the temporary home.
  ASSERT_TRUE(c.save());
  test::Desk desk;

  EXPECT_EQ(desk("list_installed_plugins").answer.text, "[]");
  // The stub's registry entry has no description or author, and both come back as empty strings
  // rather than being left out.
  EXPECT_EQ(desk("list_registry_plugins").answer.text,
            R"([{"name":"vcf-viewer","version":"1.0","description":"","author":"","github_url":"https://github.com/o/r/tree/main/plugins/vcf"}])");
  auto installed = desk("install_plugin", {{"pluginName", "vcf-viewer"}});
  ASSERT_TRUE(installed.answer.ok) << installed.answer.text;
  // Only the start is compared because the location depends on the temporary directory.
  EXPECT_TRUE(installed.answer.text.starts_with(R"({"name":"vcf-viewer","version":"1.0","extensions":["vcf"],"location":")"))
      << installed.answer.text;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "plugins" / "vcf-viewer" / "index.js"));
  // The description now reads "Variants", which only the manifest contains, so the installed list
  // draws on the manifest and not on the registry entry.
  EXPECT_EQ(desk("list_installed_plugins").answer.text,
            R"([{"name":"vcf-viewer","version":"1.0","description":"Variants","author":"","extensions":["vcf"]}])");
  EXPECT_TRUE(desk("update_plugin", {{"pluginName", "vcf-viewer"}}).answer.ok);
  EXPECT_EQ(desk("install_plugin", {{"pluginName", "nope"}}).answer.text, "Plugin 'nope' not found in the registry.");

  // These names would lead outside the plugins directory, into a nested path or, when empty, to
  // the plugins directory itself. All must be refused, and the check after the loop confirms that
  // the installed plugin is still there.
  for (const char* bad : {"../vcf-viewer", "/etc", "a/b", "..", ""}) {
    auto r = desk("uninstall_plugin", {{"pluginName", bad}});
    EXPECT_FALSE(r.answer.ok) << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(home.path() / "plugins" / "vcf-viewer"));
  EXPECT_EQ(desk("uninstall_plugin", {{"pluginName", "vcf-viewer"}}).answer.text, "null");
  // Removing a plugin that is already gone succeeds, so a repeated request is harmless.
  EXPECT_EQ(desk("uninstall_plugin", {{"pluginName", "vcf-viewer"}}).answer.text, "null");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "plugins" / "vcf-viewer"));

  registry_down = true;
  EXPECT_EQ(desk("list_registry_plugins").answer.text, "Registry returned HTTP 503 Service Unavailable");
  set_github_bases_for_testing("", "");
}

}  // namespace
}  // namespace brindlex::desktop
