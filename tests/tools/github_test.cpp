/*
 * Checks the GitHub helpers from URL text through to the HTTP answer. The first three tests need
 * no server: they compare parsed URLs, header lists and built addresses with literal values. The
 * GithubFetch tests point the API and raw bases at a stub server, script its answers by route or
 * by handler, drive each awaitable to its end through run, and then read the stub's request log.
 * Since failures come back as nullopt, that log is what tells a request answered badly from one
 * never sent.
 */
#include "tools/github.hpp"

#include <gtest/gtest.h>

#include "support/http_stub.hpp"
#include "support/run_to_end.hpp"

namespace brindlex {
namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
  // An Asio awaitable is move-only, so the task is handed on by move and can be run once.
  return test::run_to_end(std::move(task));
}

struct UrlCase {
  const char* url;
  // nullopt means the URL is refused as a whole, unlike a ref whose branch is nullopt.
  std::optional<GithubRepoRef> expected;
};

TEST(ParseGithubUrl, Grammar) {
  // Outer blanks and trailing slashes are dropped, while scheme and host must match in lower case.
  // The branch is the single segment after "tree" and the rest is the path:
  // "tree/feature/x/pipelines" gives "feature" and "x/pipelines". With "blob", or "tree" and
  // nothing after it, the repository is still recognized, without branch or path.
  const UrlCase cases[] = {
      {"  https://github.com/labuser/rnaseq/ \n", GithubRepoRef{"labuser", "rnaseq", std::nullopt, ""}},
      {"http://github.com/labuser/rnaseq", GithubRepoRef{"labuser", "rnaseq", std::nullopt, ""}},
      {"https://github.com/o/r/tree/main/pipelines/rnaseq/", GithubRepoRef{"o", "r", "main", "pipelines/rnaseq"}},
      {"https://github.com/o/r/tree/dev", GithubRepoRef{"o", "r", "dev", ""}},
      {"https://github.com/o/r/tree/feature/x/pipelines", GithubRepoRef{"o", "r", "feature", "x/pipelines"}},
      {"https://github.com/o/r/blob/main/Snakefile", GithubRepoRef{"o", "r", std::nullopt, ""}},
      {"https://github.com/o/r/tree", GithubRepoRef{"o", "r", std::nullopt, ""}},
      {"https://github.com/o/r?tab=readme", GithubRepoRef{"o", "r?tab=readme", std::nullopt, ""}},
      {"https://github.com/o/r.git", GithubRepoRef{"o", "r.git", std::nullopt, ""}},
      {"https://github.com//r", GithubRepoRef{"", "r", std::nullopt, ""}},
      {"https://github.com/o/r///", GithubRepoRef{"o", "r", std::nullopt, ""}},
      {"HTTPS://github.com/o/r", std::nullopt},
      {"https://GitHub.com/o/r", std::nullopt},
      {"https://gitlab.com/o/r", std::nullopt},
      {"https://github.com.evil.example/o/r", std::nullopt},
      {"git@github.com:o/r.git", std::nullopt},
      {"https://user@github.com/o/r", std::nullopt},
      {"https://github.com/labuser", std::nullopt},
      {"https://github.com/", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_github_url(c.url), c.expected) << c.url;
}

TEST(GithubHeaders, TokenOnlyWhenPresent) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(github_headers(std::nullopt), (HttpHeaders{{"User-Agent", "brindlex-desktop"}}));
  EXPECT_EQ(github_headers(std::string()), (HttpHeaders{{"User-Agent", "brindlex-desktop"}}));
  EXPECT_EQ(github_headers(std::string("tok")),
            (HttpHeaders{{"User-Agent", "brindlex-desktop"}, {"Authorization", "Bearer tok"}}));
}

TEST(GithubBases, FixedUnlessTestSeamUsed) {
  EXPECT_EQ(github_api_url("/user"), "https://api.github.com/user");
  EXPECT_EQ(github_raw_url("o", "r", "main", "a/manifest.json"),
            "https://raw.githubusercontent.com/o/r/main/a/manifest.json");
}

// The bases are set through a free function and outlive a test, so TearDown sets them again;
// otherwise a later test could call a stub that is gone. The stub is a member, built before SetUp
// and destroyed after TearDown.
class GithubFetch : public ::testing::Test {
 protected:
  void SetUp() override { set_github_bases_for_testing(stub.base_url(), stub.base_url() + "/raw"); }
  void TearDown() override { set_github_bases_for_testing("", ""); }
  test::HttpStub stub;
};

TEST_F(GithubFetch, FileRequestEncodesSpacesAndSendsHeaders) {
  stub.route("GET", "/repos/o/r/contents/my%20dir/a%20b.txt", test::StubResponse::text(200, "file body\n"));
  HttpClient client;
  auto text = run(fetch_github_file(client, "o", "r", "my dir/a b.txt", std::string("sekret")));
  ASSERT_EQ(text, std::optional<std::string>("file body\n"));
  auto reqs = stub.requests();
  // Stops the test here on a wrong count, before reqs[0] is read.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/repos/o/r/contents/my%20dir/a%20b.txt");
  EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github.raw");
  EXPECT_EQ(reqs[0].header("User-Agent"), "brindlex-desktop");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sekret");
}

TEST_F(GithubFetch, FilePathEncodedPerSegmentAndDotSegmentsRefused) {
  // Each segment is encoded by itself, so the slash still separates while "?" and "#" become %3F
  // and %23. Left bare, they would start a query or a fragment and cut the path short.
  stub.route("GET", "/repos/o/r/contents/a%3Fb/c%23d", test::StubResponse::text(200, "ok"));
  HttpClient client;
  EXPECT_EQ(run(fetch_github_file(client, "o", "r", "a?b/c#d", std::string("sekret"))), std::optional<std::string>("ok"));
  for (const char* path : {"../../../user", "x/../../o2/r2/contents/f", "./f", "a//b", "", "a/"})
    EXPECT_EQ(run(fetch_github_file(client, "o", "r", path, std::string("sekret"))), std::nullopt) << path;
  auto reqs = stub.requests();
  // Still one request after six refused paths: they were turned down before sending. Their nullopt
  // alone would not show this, as a 404 gives the same.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/repos/o/r/contents/a%3Fb/c%23d");
}

TEST_F(GithubFetch, FileFailuresAreAbsent) {
  stub.route("GET", "/repos/o/r/contents/missing", test::StubResponse::text(404, "Not Found"));
  // The header announces 100 bytes but 5 follow, so a body cut off under status 200 must count as
  // absent, not as "short".
  stub.route("GET", "/repos/o/r/contents/broken", {200, {}, "", {}, std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")});
  HttpClient client;
  EXPECT_EQ(run(fetch_github_file(client, "o", "r", "missing", std::nullopt)), std::nullopt);
  EXPECT_EQ(run(fetch_github_file(client, "o", "r", "broken", std::nullopt)), std::nullopt);
  auto reqs = stub.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  // With the server stopped, the same call covers a failed connection instead of an error status.
  stub.stop();
  EXPECT_EQ(run(fetch_github_file(client, "o", "r", "missing", std::nullopt)), std::nullopt);
}

TEST_F(GithubFetch, LoginFromUser) {
  // The answer is chosen by token, so one handler serves all five login cases; an unlisted token
  // such as "rejected" falls through to the 401.
  stub.set_handler([](const test::StubRequest& r) {
    auto auth = r.header("Authorization").value_or("");
    if (auth == "Bearer good") return test::StubResponse::json(200, R"({"login":"labuser","id":7})");
    if (auth == "Bearer empty-login") return test::StubResponse::json(200, R"({"login":""})");
    if (auth == "Bearer number") return test::StubResponse::json(200, R"({"login":42})");
    if (auth == "Bearer notjson") return test::StubResponse::text(200, "<html>");
    return test::StubResponse::json(401, R"({"message":"Bad credentials"})");
  });
  EXPECT_EQ(run(fetch_github_login(std::string("good"))), std::optional<std::string>("labuser"));
  // An empty login is still a JSON string and is passed on, whereas the number 42 below is not
  // converted and gives nullopt.
  EXPECT_EQ(run(fetch_github_login(std::string("empty-login"))), std::optional<std::string>(""));
  EXPECT_EQ(run(fetch_github_login(std::string("number"))), std::nullopt);
  EXPECT_EQ(run(fetch_github_login(std::string("notjson"))), std::nullopt);
  EXPECT_EQ(run(fetch_github_login(std::string("rejected"))), std::nullopt);
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/user");
  EXPECT_EQ(reqs[0].header("User-Agent"), "brindlex-desktop");

  // Emptying the log lets the zero below speak for the next two calls alone: without a token, or
  // with an empty one, no request goes out.
  stub.clear_requests();
  EXPECT_EQ(run(fetch_github_login(std::nullopt)), std::nullopt);
  EXPECT_EQ(run(fetch_github_login(std::string())), std::nullopt);
  EXPECT_EQ(stub.request_count(), 0u);
}

}  // namespace
}  // namespace brindlex
