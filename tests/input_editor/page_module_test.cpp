// The module scripts of the viewer page and the input editor: every import they name is served
// by the viewer as JavaScript from its one source file, and sits behind the access check.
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
  ASSERT_EQ(imports, (std::set<std::string>{"/builtin_view.js", "/dom.js"}));

  // Each from its one source file: the setup page's helper, the viewer page's built-in views.
  for (const auto& [path, file] : {std::pair{"/dom.js", "frontend/dom.js"},
                                   std::pair{"/builtin_view.js", "src/viewer/page/builtin_view.js"}}) {
    std::ifstream in(test::source_path(file), std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(source.empty()) << file;
    auto module = http.get(path);
    EXPECT_EQ(module.status, 200) << path;
    EXPECT_EQ(module.header("Content-Type").value_or(""), "text/javascript; charset=utf-8") << path;
    EXPECT_EQ(module.header("X-Content-Type-Options").value_or(""), "nosniff") << path;
    EXPECT_EQ(module.body, source) << path;
    EXPECT_EQ(http.send("GET", path, {}, false).status, 403) << path;
  }
}

}  // namespace
}  // namespace brindlex::test
