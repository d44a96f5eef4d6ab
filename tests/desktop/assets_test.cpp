/*
 * Exercises the lookup of brotli-packed frontend files and the answers built on it for page
 * requests. get_asset turns a path into decompressed bytes or nothing; answer_asset_request adds
 * URL handling, the fallback to /index.html and the response headers. The first two tests run over
 * the set packed into the program, and the first also compares it with the files on disk. The last
 * one packs a small set by hand to reach damaged bodies and a set without a page.
 */
#include "desktop/assets.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <fstream>
#include <iterator>
#include <string>

namespace brindlex::desktop {
namespace {

constexpr std::string_view kOrigin = "brindlex://app";

std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

TEST(Assets, EveryPackedFileDecompressesToItsSourceBytes) {
  const auto store = packed_frontend();
  ASSERT_GE(store.size(), 4u);
  // getenv returns null for an unset variable, which a std::string must not be built from; the
  // empty string used instead is caught by the assertions below.
  const std::string src = std::getenv("BRINDLEX_SOURCE_DIR") ? std::getenv("BRINDLEX_SOURCE_DIR") : "";
  const std::string build = std::getenv("BRINDLEX_BUILD_DIR") ? std::getenv("BRINDLEX_BUILD_DIR") : "";
  ASSERT_FALSE(src.empty());
  ASSERT_FALSE(build.empty());
  bool generated = false;
  for (const auto& f : store) {
    ASSERT_TRUE(f.path.starts_with("/")) << f.path;
    auto bytes = get_asset(store, f.path);
    ASSERT_TRUE(bytes) << f.path;
    // The set-up script's module is made by the build; every other file is the tree's.
    const bool made = f.path == "/setup_script.js";
    generated |= made;
    // /app.js is read from <source>/frontend/app.js, /setup_script.js from
    // <build>/generated/frontend/setup_script.js. The path supplies the slash after "frontend",
    // hence the assertion on its first character.
    std::ifstream in((made ? build + "/generated" : src) + "/frontend" + std::string(f.path), std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(*bytes, expected) << f.path;
    // Packed, not stored: the compressed body differs from the file.
    EXPECT_NE(f.bytes, expected) << f.path;
  }
  // The loop sees only what was packed, so without this flag a package lacking the generated
  // module would pass.
  EXPECT_TRUE(generated) << "the set-up script's module is packed";
}

TEST(Assets, RequestsAnswerByPathWithFallbackToThePage) {
  const auto store = packed_frontend();
  const std::string index = *get_asset(store, "/index.html");
  const std::string app = *get_asset(store, "/app.js");
  struct Case {
    std::string url;
    std::string type;
    // Null where the test checks only the type and that the body is not empty.
    const std::string* body;
  };
  const Case cases[] = {
      {"brindlex://app", "text/html", &index},
      {"brindlex://app/", "text/html", &index},
      {"brindlex://app/index.html", "text/html", &index},
      {"brindlex://app/index.html/", "text/html", &index},
      {"brindlex://app/index.html?x=1#top", "text/html", &index},
      {"brindlex://app/setup", "text/html", &index},          // no asset: the page
      {"brindlex://app/logo", "text/html", &index},           // only .html and /index.html are tried
      {"brindlex://app/INDEX.HTML", "text/html", &index},     // keys are case-sensitive
      {"brindlex://app/app.js", "text/javascript", &app},
      {"brindlex://app/app%2Ejs", "text/javascript", &app},   // percent-decoded
      {"brindlex://app/style.css", "text/css", nullptr},
      {"brindlex://app/logo.png", "image/png", nullptr},
      {"brindlex://app/../index.html", "text/html", &index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = answer_asset_request(store, c.url, kOrigin);
    // Paths without an asset also answer 200, because the page is served in their place.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "brindlex://app");
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'");
    if (c.body) EXPECT_EQ(r.body, *c.body);
    EXPECT_FALSE(r.body.empty());
  }
}

std::string brotli(std::string_view raw) {
  // size goes in as the capacity of the buffer and comes back as the number of bytes written, to
  // which the buffer is then cut.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, UndecodableBodiesCountAsMissing) {
  const std::string page = brotli("<html>page</html>");
  const std::string good = brotli("let x = 1;");
  // One stream stops before its end and the other has two stray bytes after it; both must count as
  // missing, not as partly readable.
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::string trailing = good + "xx";
  const EmbeddedFile files[] = {{"/index.html", page}, {"/good.js", good}, {"/cut.js", truncated}, {"/tail.js", trailing}};
  EmbeddedSet store(files);
  EXPECT_EQ(get_asset(store, "/good.js"), "let x = 1;");
  EXPECT_FALSE(get_asset(store, "/cut.js"));
  EXPECT_FALSE(get_asset(store, "/tail.js"));
  EXPECT_FALSE(get_asset(store, "/none.js"));
  // A damaged script is treated like an unknown path: the page is sent, with the page's type and
  // not the script's.
  auto r = answer_asset_request(store, "brindlex://app/cut.js", "brindlex://app");
  EXPECT_EQ(r.body, "<html>page</html>");
  EXPECT_EQ(r.content_type, "text/html");

  // With no /index.html in the set there is nothing to fall back on, so the miss becomes a 500 in
  // plain text.
  const EmbeddedFile none[] = {{"/a.js", good}};
  auto missing = answer_asset_request(EmbeddedSet(none), "brindlex://app/x", "brindlex://app");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.content_type, "text/plain");
}

}  // namespace
}  // namespace brindlex::desktop
