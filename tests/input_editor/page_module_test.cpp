// The module scripts of the viewer page and the input editor: every import they name is served
// by the viewer as JavaScript, is the setup page's own helper file, and sits behind the access check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "support/source_path.hpp"
#include "viewer/viewer_support.hpp"

namespace brindlex::test {
namespace {

TEST(PageModules, EveryImportOfBothPagesIsServedAsJavaScript) {
  TempHome home;
  show(View{});
  ViewerClient http;
  std::set<std::string> imports;
  for (const std::string page : {"/", "/input"}) {
    auto r = http.get(page);
    ASSERT_EQ(r.status, 200) << page;
    EXPECT_THAT(r.body, ::testing::HasSubstr("<script type=\"module\" nonce=\"")) << page;
    // Same-origin modules load under the page's policy.
    EXPECT_THAT(r.header("Content-Security-Policy").value_or(""), ::testing::HasSubstr("script-src 'self' 'nonce-"));
    static const std::regex from(R"(\bfrom\s+["']([^"']+)["'])");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), from), end; it != end; ++it) imports.insert((*it)[1]);
  }
  ASSERT_EQ(imports, std::set<std::string>{"/dom.js"});

  std::ifstream in(test::source_path("frontend/dom.js"), std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(source.empty());
  auto module = http.get("/dom.js");
  EXPECT_EQ(module.status, 200);
  EXPECT_EQ(module.header("Content-Type").value_or(""), "text/javascript; charset=utf-8");
  EXPECT_EQ(module.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(module.body, source);
  EXPECT_EQ(http.send("GET", "/dom.js", {}, false).status, 403);
}

}  // namespace
}  // namespace brindlex::test
