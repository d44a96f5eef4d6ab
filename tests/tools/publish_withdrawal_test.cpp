// unpublish_pipeline against a registry stand-in and a GitHub stand-in, both recording requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_stub.hpp"
#include "core/config.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "tools/github.hpp"
#include "tools/publish_withdrawal.hpp"
#include "tools/tool_set.hpp"
#include "tools/tool_outcome.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using test::StubResponse;

// The directory keeps the pipeline name with its spaces, unlike the tag, which uses the dashed
// stem. The text is compared in full after the result lines, so the blank line at its start
// matters.
const std::string kNote =
    "\n\nNote: GitHub source files in `pipelines/rna seq star/` remain in your repository. This tool does not delete "
    "those files — if the user wants to remove them, they must do so directly from GitHub (delete the `pipelines/rna "
    "seq star/` directory via the GitHub website, or delete the entire repository). Future uploads of the same "
    "pipeline name will overwrite these files; if the user plans to publish a different pipeline under the same name, "
    "advise them to change the pipeline name in `ro-crate-metadata.json` to avoid mixing files from this version with "
    "the new one.";

// Both sides are plain HTTP stubs, so a test scripts each route it needs and then calls run().
// Requests are recorded separately for registry and GitHub, which lets a test prove that one side
// was left alone.
class Withdrawal : public ::testing::Test {
 protected:
  Withdrawal() {
    settings.github_token = "tok";
    settings.registry_url = registry.base_url() + "/";
    set_github_bases_for_testing(github.base_url(), github.base_url());
  }
  ~Withdrawal() override { set_github_bases_for_testing("", ""); }

  // Sets the version chain for pipeline 5, the id run() asks for by default. Deletions go by the
  // ids inside the rows, so 5 itself need not appear among them.
  void versions(const std::string& json) { registry.route("GET", "/api/pipelines/5/versions", StubResponse::json(200, json)); }

  // Saves the settings and builds a new ToolSet each time, so a test can switch registry or token
  // between calls. Passing no scope asks for the listing.
  mcp::ToolOutcome run(std::optional<std::string> scope, std::int64_t id = 5) {
    EXPECT_TRUE(settings.save().has_value());
    ToolSet server(settings);
    return test::outcome_of(unpublish_pipeline(server, UnpublishParams{id, std::move(scope)}));
  }

  std::vector<std::string> lines_of(const test::HttpStub& stub) {
    std::vector<std::string> out;
    for (const auto& r : stub.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  test::TempHome home;
  AppConfig settings;
  test::HttpStub registry;
  test::HttpStub github;
};

// The first row is the latest version and the only one with an author and an address. The last row
// has no id and a numeric version, to show how incomplete rows are handled.
const std::string kThree =
    R"({"versions":[{"pipeline_id":12,"name":"rna seq star","version":"1.2.0","author":"lab","github_url":"https://github.com/lab/hub/tree/main/pipelines/rna seq star"},)"
    R"({"pipeline_id":9,"name":"rna seq star","version":"1.1.0"},{"name":"rna seq star","version":7}]})";

// Without a scope the tool only reads: it lists the chain and tells the caller which scope values
// to use next. The row lacking an id prints as null, and its numeric version as "?".
TEST_F(Withdrawal, FirstCallListsTheChainAndDeletesNothing) {
  versions(kThree);
  auto out = run(std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_error);
  EXPECT_EQ(out->text,
            "Pipeline 'rna seq star' (by lab) has 3 version(s):\n- pipeline_id=12, version=1.2.0\n- pipeline_id=9, "
            "version=1.1.0\n- pipeline_id=null, version=?\n\nAsk the user whether to delete only the latest version or "
            "all versions, then call this tool again with scope='latest' or scope='all'.");
  EXPECT_EQ(lines_of(registry), std::vector<std::string>{"GET /api/pipelines/5/versions"});
  EXPECT_TRUE(registry.requests()[0].headers.size() < 10);
  // The listing needs no token, so none is sent; the deletions in the next test do carry it.
  EXPECT_FALSE(registry.requests()[0].header("Authorization"));
  EXPECT_EQ(github.request_count(), 0u);

  // Scope values are matched with case, so "Latest" is refused and not taken as "latest".
  auto capital = run("Latest");
  ASSERT_TRUE(capital);
  EXPECT_TRUE(capital->is_error);
  EXPECT_EQ(capital->text, "Invalid scope 'Latest'. Use 'latest' or 'all'.");
}

// Only row 12 is touched: one registry deletion, then one tag deletion, with row 9 left in place.
TEST_F(Withdrawal, LatestDeletesTheFirstRowAndItsTag) {
  versions(kThree);
  registry.route("DELETE", "/api/pipelines/12", StubResponse::json(200, "{}"));
  // The owner and repository come from the row's address, and the tag from the dashed name and the
  // version. A success status with an empty body is enough for the tag to count as deleted.
  github.route("DELETE", "/repos/lab/hub/git/refs/tags/rna-seq-star/v1.2.0", StubResponse::json(204, ""));
  auto out = run("latest");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_error);
  EXPECT_EQ(out->text, "Unpublish complete (scope=latest, 1 version(s) processed):\n✓ pipeline_id=12 deleted (Hub row + "
                       "tag rna-seq-star/v1.2.0)" + kNote);
  EXPECT_EQ(lines_of(registry), (std::vector<std::string>{"GET /api/pipelines/5/versions", "DELETE /api/pipelines/12"}));
  EXPECT_EQ(registry.requests()[1].header("Authorization"), "Bearer tok");
  ASSERT_EQ(github.request_count(), 1u);
  EXPECT_EQ(github.requests()[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(github.requests()[0].header("User-Agent"), "brindlex-desktop");
}

// Gives each row its own combination of registry and GitHub answers, to show that one failed row
// does not stop the rows after it.
TEST_F(Withdrawal, AllReportsEveryRowAndTag) {
  // Only the first row has an address, and the tags of later rows are still deleted in lab/hub, so
  // one repository serves the whole chain. Rows 7 and 8 have a name or version that cannot form a
  // version tag.
  auto versions_body = std::string(R"({"versions":[)") +
                       R"({"pipeline_id":1,"name":"rna seq star","version":"1.0.3","author":"lab","github_url":"https://github.com/lab/hub"},)"
                       R"({"pipeline_id":2,"name":"rna seq star","version":"1.0.2"},{"pipeline_id":3,"name":"rna seq star","version":"1.0.1"},)"
                       R"({"pipeline_id":4,"name":"rna seq star","version":"1.0.0"},{"pipeline_id":6,"name":"rna seq star","version":"0.9.0"},)"
                       R"({"pipeline_id":7,"name":"..","version":"1.0.0"},{"pipeline_id":8,"name":"rna seq star","version":"1.0"}]})";
  registry.set_handler([versions_body](const test::StubRequest& r) {
    if (r.method == "GET") return StubResponse::json(200, versions_body);
    // The registry's deletion counts as done only with 200; even 204 is reported as a failure. A
    // path outside this table makes at() throw, so an unexpected deletion cannot pass as a normal
    // answer.
    static const std::map<std::string, unsigned> status = {{"/api/pipelines/1", 200}, {"/api/pipelines/2", 204},
                                                           {"/api/pipelines/3", 403}, {"/api/pipelines/4", 200},
                                                           {"/api/pipelines/6", 200}, {"/api/pipelines/7", 200},
                                                           {"/api/pipelines/8", 200}};
    const unsigned code = status.at(r.path());
    return StubResponse::json(code, code == 204 ? "" : "{}");
  });
  // For a tag, 404 and 422 both mean there is nothing left to delete and count as success. Version
  // 0.9.0 takes the final 422, while 500 is reported although the registry row is gone.
  github.set_handler([](const test::StubRequest& r) {
    if (r.path().ends_with("/v1.0.3")) return StubResponse::json(404, R"({"message":"Reference does not exist"})");
    if (r.path().ends_with("/v1.0.0")) return StubResponse::json(500, "{}");
    return StubResponse::json(422, "{}");
  });
  auto out = run("all");
  ASSERT_TRUE(out) << out.error().message;
  // The flag stays off although two rows failed, because others were deleted.
  EXPECT_FALSE(out->is_error);
  EXPECT_THAT(out->text, ::testing::StartsWith(
                             "Unpublish complete (scope=all, 7 version(s) processed):\n"
                             "✓ pipeline_id=1 deleted (Hub row + tag rna-seq-star/v1.0.3)\n"
                             "✗ pipeline_id=2 Hub delete failed: HTTP error (HTTP 204)\n"
                             "✗ pipeline_id=3 Hub delete failed: forbidden (not your pipeline) (HTTP 403)\n"
                             "✓ pipeline_id=4 Hub deleted, but tag rna-seq-star/v1.0.0 cleanup returned HTTP 500\n"
                             "✓ pipeline_id=6 deleted (Hub row + tag rna-seq-star/v0.9.0)\n"
                             "✓ pipeline_id=7 Hub deleted, but tag ../v1.0.0 cleanup skipped (not a version tag)\n"
                             "✓ pipeline_id=8 Hub deleted, but tag rna-seq-star/v1.0 cleanup skipped (not a version tag)\n\n"));
  std::vector<std::string> tags;
  for (const auto& r : github.requests()) tags.push_back(r.method + " " + r.target);
  // Seven rows lead to three tag requests. Rows 2 and 3 keep their tags because the registry did
  // not delete them, and rows 7 and 8 are skipped before any request.
  EXPECT_EQ(tags, (std::vector<std::string>{"DELETE /repos/lab/hub/git/refs/tags/rna-seq-star/v1.0.3",
                                            "DELETE /repos/lab/hub/git/refs/tags/rna-seq-star/v1.0.0",
                                            "DELETE /repos/lab/hub/git/refs/tags/rna-seq-star/v0.9.0"}));
}

TEST_F(Withdrawal, FailuresAndRefusals) {
  // Nothing withdrawn: the error flag, and a first entry whose address is not GitHub's.
  versions(R"({"versions":[{"pipeline_id":3,"name":"x","version":"1.0.0","author":"a","github_url":"https://gitlab.com/a/b"}]})");
  registry.route("DELETE", "/api/pipelines/3", StubResponse::json(401, "{}"));
  auto none = run("all");
  ASSERT_TRUE(none);
  // The flag is set because no row at all was deleted.
  EXPECT_TRUE(none->is_error);
  EXPECT_THAT(none->text, HasSubstr("\n✗ pipeline_id=3 Hub delete failed: authentication failed (HTTP 401)\n\n"));

  // This registry accepts the deletion. The foreign address then costs only the tag cleanup, and
  // the row still counts as deleted.
  test::HttpStub other;
  other.route("GET", "/api/pipelines/5/versions", StubResponse::json(200, R"({"versions":[{"pipeline_id":3,"name":"x","version":"1.0.0","github_url":"https://gitlab.com/a/b"}]})"));
  other.route("DELETE", "/api/pipelines/3", StubResponse::json(200, "{}"));
  settings.registry_url = other.base_url();
  auto unparsed = run("latest");
  ASSERT_TRUE(unparsed);
  EXPECT_THAT(unparsed->text, HasSubstr("\n✓ pipeline_id=3 Hub deleted (could not parse github_url for tag cleanup)\n"));

  // Not found, empty chain, not JSON, no response.
  test::HttpStub broken;
  // Id 5 gets a body that cannot be parsed and id 6 an empty chain, while id 4 has no route. The
  // last two must end in the same "not found" text.
  broken.route("GET", "/api/pipelines/5/versions", StubResponse::json(200, "not json"));
  broken.route("GET", "/api/pipelines/6/versions", StubResponse::json(200, R"({"versions":[]})"));
  settings.registry_url = broken.base_url();
  EXPECT_EQ(run(std::nullopt, 4)->text, "Pipeline not found on the Hub.");
  EXPECT_EQ(run(std::nullopt, 6)->text, "Pipeline not found on the Hub.");
  // An unreadable body is handed up as an internal error, as is the missing response after stop(),
  // and not turned into a tool result.
  auto not_json = run(std::nullopt);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code, -32603);
  broken.stop();
  auto gone = run("all");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, -32603);

  // No token; a registry the token may not travel to: refused before any request.
  settings.registry_url = "http://10.255.255.1:9";
  auto plain = run("all");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->is_error);
  EXPECT_THAT(plain->text, HasSubstr("Refusing to send your GitHub token to the registry at 'http://10.255.255.1:9'"));
  settings.github_token = "";
  // The refused registry address is still set, yet the login message appears, so the token is
  // checked before the address.
  auto login = run("all");
  EXPECT_EQ(login->text, "GitHub login is required to unpublish a pipeline because the Hub verifies ownership via your "
                         "GitHub token. Please open the Brindlex app, connect GitHub from the GitHub panel, and try again.");
}

}  // namespace
}  // namespace brindlex
