// publish_pipeline and its version choice, against an in-memory GitHub and a registry stand-in,
// both recording every request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/github_api_standin.hpp"
#include "core/config.hpp"
#include "support/http_stub.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "tools/github.hpp"
#include "tools/publish_pipeline.hpp"
#include "tools/publish_version.hpp"
#include "tools/tool_set.hpp"
#include "tools/tool_outcome.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using test::StubResponse;

// Works through the version rule: the highest usable version among the tags and the registry gets
// its patch number raised by one. The major number never falls below 1, so 0.9.5 leads to 1.0.1.
TEST(PublishVersion, NextVersionTable) {
  using Tags = std::optional<std::vector<std::string>>;
  // An absent tag list and an empty one are separate inputs, yet the rows expect the same from
  // both: 2.3.5 after a registry version of 2.3.4, and 1.0.0 when the registry has none either.
  struct Case {
    Tags tags;
    std::optional<std::string> registry;
    std::string next;
  };
  // A tag needs three parts to count, so v2.0 is passed over. A list holding only such tags still
  // gives 1.0.1, while an empty list gives 1.0.0. In 1.4.0-beta the last part reads as 0 and is
  // raised to 1, and the +2 in 1.+2.3 reads as 2, giving 1.2.4.
  const Case cases[] = {
      {Tags{{"refs/tags/rnaseq/v1.0.0", "refs/tags/rnaseq/v1.0.3", "refs/tags/rnaseq/v1.2.0"}}, std::nullopt, "1.2.1"},
      {Tags{{"refs/tags/rnaseq/v0.9.5"}}, std::nullopt, "1.0.1"},
      {Tags{{"refs/tags/rnaseq/v2.0", ""}}, std::nullopt, "1.0.1"},
      {Tags{{"refs/tags/rnaseq/v1.4.0-beta"}}, std::nullopt, "1.4.1"},
      {Tags{{"refs/tags/rnaseq/v1.+2.3"}}, std::nullopt, "1.2.4"},
      {Tags{std::vector<std::string>{}}, "2.3.4", "2.3.5"},
      {Tags{std::vector<std::string>{}}, "2.3", "1.0.0"},
      {Tags{std::vector<std::string>{}}, std::nullopt, "1.0.0"},
      // A lost tag never repeats a version: the registry's version counts too.
      {Tags{{"refs/tags/rnaseq/v1.0.3"}}, "1.2.0", "1.2.1"},
      {std::nullopt, "2.3.4", "2.3.5"},
      {std::nullopt, std::nullopt, "1.0.0"},
      {Tags{{"refs/tags/rnaseq/v3.0.0"}}, "2.9.9", "3.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_version(c.tags, c.registry).text(), c.next) << c.next;

  // A part that cannot be read becomes 0 instead of an error. The limit is the largest 32-bit
  // unsigned value: 4294967295 is kept, and one more overflows to 0. A leading plus is accepted, a
  // leading space is not.
  for (auto [part, value] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
           {"7", 7}, {"+2", 2}, {"0-beta", 0}, {"", 0}, {"-1", 0}, {"4294967295", 4294967295u}, {"4294967296", 0}, {" 1", 0}})
    EXPECT_EQ(read_version_part(part), value) << part;
  // Each space turns into its own dash, so the two spaces before "star" give two dashes and are
  // not merged into one.
  EXPECT_EQ(tag_stem("rna seq  star"), "rna-seq--star");
}

class Publish : public ::testing::Test {
 protected:
  Publish() {
    github.add_user("tok", "lab");
    // The metadata says 1.0.0 while the tags added below reach 1.2.0, so an expected 1.2.1 can
    // only come from the tags. The "@graph" key stands before "@context" here, which makes the
    // reordering on rewrite visible.
    github.add_repo("lab", "brindlex-hub",
                    test::ApiGithub::Files{{"README.md", "# hub\n"},
                                           {"pipelines/rnaseq/ro-crate-metadata.json",
                                            R"({"@graph":[{"@id":"./","name":"rnaseq","version":"1.0.0"}],"@context":"c"})"}});
    for (const char* v : {"1.0.0", "1.0.3", "1.2.0"}) github.add_tag("lab", "brindlex-hub", std::string("rnaseq/v") + v);
    // The handler reads both answers through this at the time of each request, so a test can
    // replace them between two publish() calls without installing a new handler.
    registry.set_handler([this](const test::StubRequest& r) {
      if (r.method == "GET" && r.path() == "/api/pipelines") return search_answer;
      if (r.method == "POST" && r.path() == "/api/publish") return publish_answer;
      return StubResponse::json(404, R"({"error":"no route"})");
    });
    settings.github_token = "tok";
    // The extra slashes must be trimmed before paths are joined: the tests expect "/api/pipelines"
    // and a web page address directly after the base address.
    settings.registry_url = registry.base_url() + "//";
    set_github_bases_for_testing(github.base_url(), github.base_url());
  }
  ~Publish() override { set_github_bases_for_testing("", ""); }

  // Settings are saved and a new ToolSet is built on every call, so changes a test makes to them
  // between calls take effect. An outcome without a value is a failure handed up; a refusal meant
  // for the user arrives as a result with is_error set.
  mcp::ToolOutcome publish(std::string url, std::optional<std::int32_t> forked = std::nullopt) {
    EXPECT_TRUE(settings.save().has_value());
    ToolSet server(settings);
    return test::outcome_of(publish_pipeline(server, PublishPipelineParams{std::move(url), forked}));
  }
  static std::vector<std::string> lines(const std::vector<test::StubRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.method + " " + r.target);
    return out;
  }

  test::TempHome home;
  AppConfig settings;
  test::ApiGithub github;
  test::HttpStub registry;
  StubResponse search_answer = StubResponse::json(200, "[]");
  StubResponse publish_answer = StubResponse::json(201, R"({"pipeline_id":42,"name":"rnaseq"})");
};

// Follows one successful publish from end to end: the committed file, the new tag, the exact order
// of requests on both sides, and which headers and bodies carry the token.
TEST_F(Publish, DirectoryFormCommitsTheVersionPublishesAndTags) {
  const std::string old_head = github.head("lab", "brindlex-hub");
  auto out = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq/");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->is_error) << out->text;
  EXPECT_EQ(out->text, "Successfully published 'rnaseq' v1.2.1 to the registry!\nWeb page: " + registry.base_url() +
                           "/pipelines/42\nPipeline ID: 42");
  const std::string head = github.head("lab", "brindlex-hub");
  EXPECT_NE(head, old_head);
  EXPECT_EQ(github.commit_message("lab", "brindlex-hub", head), "Publish rnaseq v1.2.1");
  // The whole text is compared, so formatting counts: two-space indentation and keys in sorted
  // order. The version is written into the "./" entry and also added at the top level, where the
  // original had none.
  EXPECT_EQ(github.files("lab", "brindlex-hub").at("pipelines/rnaseq/ro-crate-metadata.json"),
            "{\n  \"@context\": \"c\",\n  \"@graph\": [\n    {\n      \"@id\": \"./\",\n      \"name\": \"rnaseq\",\n"
            "      \"version\": \"1.2.1\"\n    }\n  ],\n  \"version\": \"1.2.1\"\n}");
  // The tag must point at the commit that carries the new version, not at old_head, or a checkout
  // of the tag would show the old number.
  EXPECT_THAT(github.tags("lab", "brindlex-hub"), ::testing::Contains("rnaseq/v1.2.1@" + head));

  const std::string repo = "/repos/lab/brindlex-hub";
  // Tags and metadata are read before anything is written. The commit is then built as tree,
  // commit and branch update, main is read once more for its new head, and the tag reference comes
  // last.
  EXPECT_EQ(lines(github.requests()),
            (std::vector<std::string>{"GET /user", "GET " + repo + "/git/matching-refs/tags/rnaseq/v",
                                      "GET " + repo + "/contents/pipelines/rnaseq/ro-crate-metadata.json",
                                      "GET " + repo + "/git/ref/heads/main", "GET " + repo + "/git/commits/" + old_head,
                                      "POST " + repo + "/git/trees", "POST " + repo + "/git/commits",
                                      "PATCH " + repo + "/git/refs/heads/main", "GET " + repo + "/git/ref/heads/main",
                                      "POST " + repo + "/git/refs"}));
  for (const auto& r : github.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("User-Agent"), "brindlex-desktop");
  }
  // Request 2 is the metadata read. The raw media type makes GitHub return the file's bytes
  // instead of a JSON object with encoded content.
  EXPECT_EQ(github.requests()[2].header("Accept"), "application/vnd.github.raw");
  // The same search appears twice because the duplicate check and the version lookup each make
  // their own request.
  EXPECT_EQ(lines(registry.requests()), (std::vector<std::string>{"GET /api/pipelines?q=rnaseq", "GET /api/pipelines?q=rnaseq",
                                                                  "POST /api/publish"}));
  // The registry receives the token inside the publish body, not as a header, and the two searches
  // carry no token at all.
  for (const auto& r : registry.requests()) EXPECT_FALSE(r.header("Authorization"));
  // The body is compared as text, which works because the JSON library sorts object keys. The
  // address goes out as given, with its trailing slash, and an absent forked_from is sent as null.
  EXPECT_EQ(registry.requests()[2].body,
            json({{"commit_sha", head}, {"forked_from", nullptr}, {"git_tag", "rnaseq/v1.2.1"},
                  {"github_token", "tok"}, {"github_url", "https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq/"}})
                .dump());
  EXPECT_EQ(json::parse(github.requests()[9].body), json({{"ref", "refs/tags/rnaseq/v1.2.1"}, {"sha", head}}));
}

// With no directory in the address, the metadata sits at the repository root and the pipeline name
// comes from that file.
TEST_F(Publish, RepositoryFormReadsTheNameAndCountsFromTheRegistryWhenTagsAreLost) {
  github.add_repo("lab", "rna-seq-star",
                  test::ApiGithub::Files{{"ro-crate-metadata.json", R"({"name":"rna seq star","version":"0.1.0"})"}});
  // Names are matched with case: the "RNA seq star" row with 9.9.9 is passed over, and 2.3.4 from
  // the exact match leads to 2.3.5.
  search_answer = StubResponse::json(200, R"([{"name":"RNA seq star","version":"9.9.9"},{"name":"rna seq star","version":"2.3.4","author":"lab","pipeline_id":3}])");
  auto out = publish("https://github.com/lab/rna-seq-star", 3);
  ASSERT_TRUE(out) << out.error().message;
  // The name shown is the one in the registry's publish answer, which is still 'rnaseq' here, not
  // the name in the metadata.
  EXPECT_THAT(out->text, StartsWith("Successfully published 'rnaseq' v2.3.5 to the registry!"));
  EXPECT_EQ(github.files("lab", "rna-seq-star").at("ro-crate-metadata.json"),
            "{\n  \"name\": \"rna seq star\",\n  \"version\": \"2.3.5\"\n}");
  auto reqs = github.requests();
  // The order is the reverse of the directory form: the tag prefix depends on the name, so the
  // metadata must be read before the tags can be asked for.
  EXPECT_EQ(reqs[1].target, "/repos/lab/rna-seq-star/contents/ro-crate-metadata.json");
  EXPECT_EQ(reqs[2].target, "/repos/lab/rna-seq-star/git/matching-refs/tags/rna-seq-star/v");
  // forked_from given: no duplicate check, only the version lookup searches.
  auto regs = registry.requests();
  ASSERT_EQ(regs.size(), 2u);
  // The search uses the name with its spaces, form-encoded as plus signs, while the tag uses the
  // dashed stem.
  EXPECT_EQ(regs[0].target, "/api/pipelines?q=rna+seq+star");
  EXPECT_EQ(json::parse(regs[1].body)["forked_from"], 3);
  EXPECT_EQ(json::parse(regs[1].body)["git_tag"], "rna-seq-star/v2.3.5");
}

// Without forked_from, a row of the same name ends the call with a question for the user. The
// wording depends on whether the row's author is the account behind the token, here "lab".
TEST_F(Publish, DuplicatesStopBeforeAnythingIsWritten) {
  const std::string head = github.head("lab", "brindlex-hub");
  search_answer = StubResponse::json(200, R"([{"name":"rnaseq","author":"other","version":"2.0.0","pipeline_id":8}])");
  auto other = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->is_error);
  EXPECT_EQ(other->text, "A pipeline named 'rnaseq' already exists by 'other' (v2.0.0, ID: 8).\nAsk the user:\n1. Change "
                         "the pipeline name to avoid conflict\n2. Mark as 'Based on' this pipeline (call publish_pipeline "
                         "again with forked_from=8)");
  // This row has no version, which the message shows as "v?" instead of failing.
  search_answer = StubResponse::json(200, R"([{"name":"rnaseq","author":"lab","pipeline_id":8}])");
  auto mine = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq");
  EXPECT_EQ(mine->text, "Your pipeline 'rnaseq' v? already exists in the registry (ID: 8).\nAsk the user whether to publish "
                        "as a version upgrade of the existing pipeline.\nIf yes: call publish_pipeline again with "
                        "forked_from=8.\nIf no: the user should change the pipeline name and retry.");
  EXPECT_EQ(github.head("lab", "brindlex-hub"), head);
  for (const auto& r : registry.requests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(Publish, RegistryRefusalsAndAMissingMainBranch) {
  publish_answer = StubResponse::json(400, R"({"error":"bad metadata"})");
  auto refused = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq");
  EXPECT_EQ(refused->text, "Publish failed: bad metadata");
  // Only the three tags from the fixture remain, since the tag is made after the registry has
  // accepted the publish.
  EXPECT_EQ(github.tags("lab", "brindlex-hub").size(), 3u);  // no tag
  publish_answer = StubResponse::json(400, R"({"detail":"x"})");
  // Only the "error" member is quoted from a refusal; a body with other members falls back to a
  // fixed text.
  EXPECT_EQ(publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq")->text, "Publish failed: Unknown error");
  // A 500 is handed up as an error with the JSON-RPC internal error code, unlike the 400 answers
  // above, which become tool results.
  publish_answer = StubResponse::text(500, "oops");
  auto broken = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, -32603);

  // No main branch: nothing committed, no head, no tag; the answer says so.
  github.add_repo("lab", "bare", std::nullopt);
  // An answer without name or ID still counts as success and is filled in with 'unknown' and 0.
  publish_answer = StubResponse::json(201, "{}");
  github.clear_requests();
  auto bare = publish("https://github.com/lab/bare/tree/main/pipelines/solo");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->text, "Successfully published 'unknown' v1.0.0 to the registry!\nWeb page: " + registry.base_url() +
                            "/pipelines/0\nPipeline ID: 0\n\nNote: v1.0.0 was not committed into ro-crate-metadata.json "
                            "on GitHub: pipelines/solo/ro-crate-metadata.json could not be read from GitHub.\n\nNote: the "
                            "main branch could not be read, so no version tag was made for v1.0.0.");
  const json body = json::parse(registry.requests().back().body);
  // Both members are left out altogether, unlike forked_from, which is sent as null when it has no
  // value.
  EXPECT_FALSE(body.contains("git_tag"));
  EXPECT_FALSE(body.contains("commit_sha"));

  // A tag that cannot be made (another publish took it meanwhile) is reported; the publish stands.
  github.refuse_ref_creation();
  publish_answer = StubResponse::json(201, R"({"pipeline_id":5,"name":"rnaseq"})");
  // The version is again 1.2.1: the refused attempts above made no tag, so 1.2.0 is still the
  // highest one.
  auto again = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_error);
  EXPECT_THAT(again->text, StartsWith("Successfully published 'rnaseq' v1.2.1 to the registry!"));
  EXPECT_THAT(again->text, HasSubstr("\n\nNote: the version tag rnaseq/v1.2.1 could not be created: HTTP 422: Reference "
                                     "already exists."));
}

TEST_F(Publish, RefusalsBeforeAnyRequestAndUnreachableGithub) {
  settings.registry_url = "http://10.255.255.1/";
  auto plain = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rnaseq");
  EXPECT_THAT(plain->text, StartsWith("Refusing to send your GitHub token to the registry at 'http://10.255.255.1'"));
  // The address check precedes even the account request, so the token has not left for GitHub
  // either.
  EXPECT_TRUE(github.requests().empty());
  settings.registry_url = registry.base_url();

  auto dots = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/..");
  EXPECT_EQ(dots->text, "Cannot publish '..': the pipeline name cannot form a version tag (it must not hold '/', a line "
                        "feed, a carriage return or NUL, or be '.' or '..').");
  // A name holding a line feed would make the tag "a\nb/v1.0.0": refused before the registry or a tag is asked.
  github.add_repo("lab", "crafted", test::ApiGithub::Files{{"ro-crate-metadata.json", R"({"name":"a\nb"})"}});
  // The name is known only after the metadata has been read, so this refusal comes after some
  // GitHub reads. The loop below therefore checks for GET requests, not for none.
  auto crafted = publish("https://github.com/lab/crafted");
  EXPECT_EQ(crafted->text, "Cannot publish 'a\nb': the pipeline name cannot form a version tag (it must not hold '/', "
                           "a line feed, a carriage return or NUL, or be '.' or '..').");
  EXPECT_TRUE(crafted->is_error);
  auto url = publish("https://github.com/lab/brindlex-hub/tree/main/pipelines/rna\nseq");
  // The address is quoted with the line feed escaped, while the name message above prints it raw.
  EXPECT_EQ(url->text, "Refused: github_url \"https://github.com/lab/brindlex-hub/tree/main/pipelines/rna\\nseq\" holds a "
                       "line feed, carriage return or NUL character, which no remote path or name may hold");
  for (const auto& r : github.requests()) EXPECT_EQ(r.method, "GET") << r.target;
  EXPECT_EQ(publish("https://gitlab.com/lab/x")->text, "Invalid GitHub URL: https://gitlab.com/lab/x");
  EXPECT_EQ(registry.request_count(), 0u);

  settings.github_token = "";
  EXPECT_EQ(publish("https://github.com/lab/brindlex-hub")->text,
            "GitHub login is required. Please open the Brindlex app, connect GitHub from the GitHub panel, and try again.");

  settings.github_token = "tok";
  github.stop();
  // While GitHub answered, a foreign address got the "Invalid GitHub URL" result. Here the failed
  // account request is reported instead, which fixes the order of the two steps.
  auto gone = publish("https://gitlab.com/not/even/parsed");
  ASSERT_FALSE(gone);  // the account request comes first
  EXPECT_EQ(gone.error().code, -32603);
}

}  // namespace
}  // namespace brindlex
