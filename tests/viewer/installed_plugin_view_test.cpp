// A plugin installed from the registry shows in the very next result view: listed in the
// viewer's plugin list and its script served under "/plugin/".
#include <gtest/gtest.h>

#include "core/github_url.hpp"
#include "plugins/installer.hpp"
#include "plugins/manifest.hpp"
#include "support/http_stub.hpp"
#include "viewer_support.hpp"

namespace brindlex::test {
namespace {

// Installs a plugin from a stubbed registry, then removes it, and checks the current view's plugin
// list after each step. Each check follows a fresh show, since the list is read from the view that
// is current at that moment.
TEST(InstalledPluginView, NextShowFilesListsANewlyInstalledPlugin) {
  TempHome home;
  HttpStub stub;
  set_github_bases_for_testing("", stub.base_url() + "/raw");
  stub.route("GET", "/api/plugins",
             StubResponse::json(200, R"([{"name":"fresh-viewer","github_url":"https://github.com/o/r/tree/main/fresh"}])"));
  // The path follows from the registry's github_url: o/r/tree/main/fresh becomes o/r/main/fresh
  // under the raw base set above, with the file name appended.
  stub.route("GET", "/raw/o/r/main/fresh/manifest.json",
             StubResponse::text(200, R"({"name":"fresh-viewer","version":"1.0","extensions":["fresh"]})"));
  stub.route("GET", "/raw/o/r/main/fresh/index.js", StubResponse::text(200, "window.BrindlexPlugin = {};"));

  auto listed = [] {
    // A view without a plugin list counts as not listing the plugin.
    if (auto list = viewer::current_view()->plugins)
      for (const auto& p : *list)
        if (p.name == "fresh-viewer") return true;
    return false;
  };
  // This view before the install is the baseline: without it, a plugin already present would pass
  // the later check.
  show(View{});
  EXPECT_FALSE(listed());

  auto installed = run_to_end(install_one("fresh-viewer", stub.base_url(), plugins_dir()));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  show(View{});
  EXPECT_TRUE(listed());
  ViewerClient http;
  auto script = http.get("/plugin/fresh-viewer/index.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "window.BrindlexPlugin = {};");

  ASSERT_TRUE(uninstall_one("fresh-viewer", plugins_dir()).has_value());
  show(View{});
  EXPECT_FALSE(listed());
  // The stub ends with this test, so its address must not stay set as a base.
  set_github_bases_for_testing("", "");
}

}  // namespace
}  // namespace brindlex::test
