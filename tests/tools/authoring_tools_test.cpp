// validate_pipeline and review_pipeline against the SSH test host, with a GitHub stand-in for /user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/http_stub.hpp"
#include "support/source_path.hpp"
#include "tools/authoring_tools.hpp"
#include "tools/github.hpp"
#include "tools/remote_ops.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

fs::path source_dir() { return test::source_path(); }

// Read in binary, so that files reach the host and golden texts are compared byte for byte.
std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test works in pipelines below `dir` on the real host, while GitHub is played by a local
// HTTP stub whose answer depends on the token sent. The stub also keeps its requests, which lets a
// test show that GitHub was not asked at all.
class AuthoringTools : public test::RemoteToolTest {
 protected:
  AuthoringTools() : RemoteToolTest("authoring") {}

  void SetUp() override {
    // A fatal failure in the base class only returns from its own SetUp. Without this check the
    // set-up would go on with no usable host.
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    // Three outcomes: "good-token" gives a login, "nameless-token" succeeds without one, and any
    // other token or path is refused with 401.
    github.set_handler([](const test::StubRequest& r) {
      if (r.path() == "/user" && r.header("Authorization") == "Bearer good-token")
        return test::StubResponse::json(200, R"({"login":"labuser"})");
      if (r.path() == "/user" && r.header("Authorization") == "Bearer nameless-token")
        return test::StubResponse::json(200, R"({"id":7})");
      return test::StubResponse::json(401, R"({"message":"Bad credentials"})");
    });
    // Both GitHub addresses point at the stub, so a request to either one is counted.
    set_github_bases_for_testing(github.base_url(), github.base_url());
  }
  // The stub goes away with the fixture, so its address must not stay set for the next test.
  void TearDown() override { set_github_bases_for_testing("", ""); }

  // Writes `bytes` to dir/rel on the host, exactly.
  void put(const std::string& rel, std::string_view bytes) {
    const std::string path = dir + "/" + rel;
    // Base64 carries quotes, line feeds and any other bytes through the shell unchanged. Parent
    // directories are made on the way, so tests can name nested paths directly.
    sh("mkdir -p " + test::q(fs::path(path).parent_path().string()) + " && printf '%s' " +
       test::q(base64_encode(bytes)) + " | base64 -d > " + test::q(path));
  }
  // Nothing is trimmed, so a missing or extra final line feed shows up in comparisons.
  std::string get(const std::string& rel) {
    auto r = host->run_as_user("cat " + test::q(dir + "/" + rel));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // Writes four files that pass validation, so that the metadata alone decides the result.
  void put_pipeline(const std::string& crate) {
    put("p/Snakefile", "rule all:\n    input: []\n");
    put("p/Dockerfile", "FROM x\n");
    put("p/config.yaml", "threads: 4\n");
    put("p/README.md", "# p\n");
    put("p/ro-crate-metadata.json", crate);
  }

  mcp::ToolResult validate(const std::string& sub = "p") {
    return test::call(validate_pipeline(*server, PipelineDirParams{dir + "/" + sub}));
  }

  test::HttpStub github;
};

// The author already has a name, so there is nothing to fill in.
constexpr const char* kCrateWithAuthor =
    R"({"@context":"x","@graph":[{"@id":"./","name":"p","creator":[{"@id":"#author"}]},)"
    R"({"@id":"#author","@type":"Person","name":"Lab"}]})";
// As the template lays it out: the first creator is "#author", whose name is empty.
constexpr const char* kCrateEmptyAuthor =
    "{\n  \"@graph\": [\n    {\"@id\": \"./\", \"name\": \"p\", \"creator\": [{\"@id\": \"#author\"}]},\n"
    "    {\"@id\": \"#author\", \"@type\": \"Person\", \"name\": \"\"}\n  ],\n  \"@context\": \"ctx\"\n}\n";

TEST_F(AuthoringTools, ValidPipelinePassesAndNothingIsAskedOfGithub) {
  put_pipeline(kCrateWithAuthor);
  auto answer = validate();
  EXPECT_FALSE(answer.is_error);
  EXPECT_EQ(answer.text, "Validation passed. All files present and valid.");
  // A filled author name must not cost a network request.
  EXPECT_EQ(github.request_count(), 0u);
}

TEST_F(AuthoringTools, EmptyAuthorIsFilledFromTheGithubLoginOnce) {
  put_pipeline(kCrateEmptyAuthor);
  settings.github_token = "good-token";
  save();
  auto first = validate();
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(first.text,
            "Validation passed. All files present and valid.\n\nNotes:\n- Auto-filled '#author.name' in "
            "ro-crate-metadata.json with 'labuser' from your GitHub login.");
  // Keys sorted, two-space indentation, no final line feed.
  EXPECT_EQ(get("p/ro-crate-metadata.json"),
            "{\n  \"@context\": \"ctx\",\n  \"@graph\": [\n    {\n      \"@id\": \"./\",\n      \"creator\": [\n"
            "        {\n          \"@id\": \"#author\"\n        }\n      ],\n      \"name\": \"p\"\n    },\n    {\n"
            "      \"@id\": \"#author\",\n      \"@type\": \"Person\",\n      \"name\": \"labuser\"\n    }\n  ]\n}");
  // Fatal, because the next line reads the first request and there has to be one.
  ASSERT_EQ(github.request_count(), 1u);
  EXPECT_EQ(github.requests()[0].header("User-Agent"), "brindlex-desktop");

  // The first run wrote the name into the file, so this one finds nothing to fill: the note is
  // gone and the request count stays at 1.
  auto second = validate();
  EXPECT_EQ(second.text, "Validation passed. All files present and valid.");
  EXPECT_EQ(github.request_count(), 1u);
}

TEST_F(AuthoringTools, AuthorFillFailuresLeaveTheFileAlone) {
  put_pipeline(kCrateEmptyAuthor);
  // Not connected: no token at all.
  auto none = validate();
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text,
            "Validation errors:\nro-crate-metadata.json: '#author.name' is empty and GitHub is not connected. Open the "
            "Brindlex app, complete the GitHub connection step, then re-run validate_pipeline (it will auto-fill the "
            "author from your GitHub login).");
  // Without a token the answer is known locally, so no request is made.
  EXPECT_EQ(github.request_count(), 0u);

  // A token whose /user answer names no login is said so, not filled with nothing.
  for (const char* token : {"nameless-token", "refused-token"}) {
    // The first token gets a 200 answer without a login, the second a 401. Both must lead to the
    // same message.
    settings.github_token = token;
    save();
    auto answer = validate();
    EXPECT_TRUE(answer.is_error);
    EXPECT_EQ(answer.text,
              "Validation errors:\nro-crate-metadata.json: '#author.name' is empty and GitHub did not report a login "
              "for the connected account. Open the Brindlex app, connect GitHub again from the GitHub panel, then "
              "re-run validate_pipeline (it will auto-fill the author from your GitHub login).")
        << token;
  }
  // Checked after all three failed runs. The original has "@graph" before "@context" and a final
  // line feed, so even a rewrite that changed no value would be noticed.
  EXPECT_EQ(get("p/ro-crate-metadata.json"), kCrateEmptyAuthor);
}

// The login is found this time, so the failure comes from the write and the message has to say
// that and not blame GitHub.
TEST_F(AuthoringTools, AFillThatCannotBeWrittenSaysSo) {
  put_pipeline(kCrateEmptyAuthor);
  settings.github_token = "good-token";
  save();
  sh("chmod a-w " + test::q(dir + "/p"));  // readable, but no file can be made beside the metadata
  auto answer = validate();
  // Permission is given back before the checks, so the directory does not stay locked whatever
  // they find.
  sh("chmod u+w " + test::q(dir + "/p"));
  EXPECT_TRUE(answer.is_error);
  // The cause in the parentheses comes from the host and may vary, so only the text around it is
  // compared.
  EXPECT_THAT(answer.text, ::testing::StartsWith("Validation errors:\nro-crate-metadata.json: '#author.name' was empty and "
                                                 "auto-fill via SSH failed (Write failed after 3 attempts: "));
  EXPECT_TRUE(answer.text.ends_with("). Check your SSH connection and re-run validate_pipeline; it will retry the fix "
                                    "automatically."));
  EXPECT_EQ(get("p/ro-crate-metadata.json"), kCrateEmptyAuthor);
}

TEST_F(AuthoringTools, ValidationErrorsInFileOrder) {
  // No Snakefile, unparsable metadata, no README: list order, exact texts.
  put("q/Dockerfile", "FROM x\n");
  // Blanks, a tab and line feeds only: the file exists and has bytes, but is reported as empty.
  put("q/config.yaml", " \n\t\n");
  put("q/ro-crate-metadata.json", "{\"@graph\": [");
  auto answer = validate("q");
  EXPECT_TRUE(answer.is_error);
  EXPECT_THAT(answer.text, ::testing::StartsWith("Validation errors:\nMissing: Snakefile\nEmpty: config.yaml\n"
                                                 "ro-crate-metadata.json: invalid - Invalid JSON: "));
  // The JSON parser's own wording is left open; what matters is that README.md comes after it, so
  // bad metadata does not end the validation.
  EXPECT_TRUE(answer.text.ends_with("\nMissing: README.md")) << answer.text;

  // The words "rule all" in a comment are enough for this check, so the only error left is the
  // root node's missing name.
  put("r/Snakefile", "# rule all is only named in this comment\n");
  put("r/Dockerfile", "FROM x\n");
  put("r/config.yaml", "a: 1\n");
  put("r/README.md", "r\n");
  put("r/ro-crate-metadata.json", R"({"@graph":[{"@id":"./","creator":[{"@id":"#a"}]},{"@id":"#a","name":"A"}]})");
  EXPECT_EQ(validate("r").text, "Validation errors:\nro-crate-metadata.json: 'name' is empty");

  // One letter short of `rule all`, together with metadata that parses but has no graph. Both
  // errors are reported in one run.
  put("s/Snakefile", "rule al:\n");
  put("s/Dockerfile", "FROM x\n");
  put("s/config.yaml", "a: 1\n");
  put("s/README.md", "r\n");
  put("s/ro-crate-metadata.json", R"({"@context":"x"})");
  EXPECT_EQ(validate("s").text,
            "Validation errors:\nSnakefile: missing 'rule all'\nro-crate-metadata.json: invalid - Missing @graph array");
}

TEST_F(AuthoringTools, MetadataIsReadWholeNotCleaned) {
  // A leading object followed by "}{" inside a text: trimming-and-cleaning would cut it apart.
  put_pipeline(R"({"@graph":[{"@id":"./","name":"p","description":"a }{ b","creator":[{"@id":"#author"}]},)"
               R"({"@id":"#author","name":"Lab"}]})");
  // Passing shows that the root node and the author were both read, the author being after the
  // "}{" in the text.
  EXPECT_EQ(validate().text, "Validation passed. All files present and valid.");
}

TEST_F(AuthoringTools, ReviewReportOfAFixturePipeline) {
  const fs::path fixture = source_dir() / "tests/tools/fixtures/review";
  // The order in which the iterator visits files is unspecified, which does no harm because they
  // are only copied. Relative paths keep the subdirectories.
  for (const auto& entry : fs::recursive_directory_iterator(fixture))
    if (entry.is_regular_file()) put("pipe/" + fs::relative(entry.path(), fixture).string(), read_local(entry.path()));
  // Git does not track a nested .git directory, so this one is made on the host and not kept with
  // the fixture.
  put("pipe/.git/config", "[core]\n");

  // Trailing slashes on the directory give the same report.
  auto answer = test::call(review_pipeline(*server, PipelineDirParams{dir + "/pipe//"}));
  EXPECT_FALSE(answer.is_error);
  std::string report = answer.text;
  // The golden file has a placeholder where the report has the test's own directory, so each
  // occurrence is replaced before comparing.
  for (auto at = report.find(dir); at != std::string::npos; at = report.find(dir, at)) report.replace(at, dir.size(), "{dir}");
  const std::string expected = read_local(source_dir() / "tests/tools/golden/review_report.txt");
  EXPECT_EQ(report, expected);
  // On a mismatch the full report is saved, with the placeholder already in, so it can be compared
  // with the golden file directly.
  if (report != expected) std::ofstream(fs::temp_directory_path() / "review_report.actual.txt", std::ios::binary) << report;
}

TEST_F(AuthoringTools, ReviewListingFailures) {
  auto missing = test::call(review_pipeline(*server, PipelineDirParams{dir + "/nope"}));
  EXPECT_TRUE(missing.is_error);
  // The message from find is passed on; its wording after the prefix is not pinned.
  EXPECT_THAT(missing.text, ::testing::StartsWith("Cannot list pipeline directory '" + dir + "/nope': find: "));

  // Here the listing works but holds only data files, which must give a different error from a
  // directory that cannot be listed.
  put("data/a.fastq.gz", "x");
  put("data/b.bam", "y");
  auto data = test::call(review_pipeline(*server, PipelineDirParams{dir + "/data"}));
  EXPECT_TRUE(data.is_error);
  EXPECT_EQ(data.text, "No reviewable source files found in '" + dir +
                           "/data'. Check the path is a pipeline directory.");
}

}  // namespace
}  // namespace brindlex
