// upload_pipeline: files on the SSH test host, GitHub's git data API and the registry as
// stand-ins recording every request; plus the pure content rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/github_api_standin.hpp"
#include "support/http_stub.hpp"
#include "tools/github.hpp"
#include "tools/remote_ops.hpp"
#include "tools/tool_fixture.hpp"
#include "tools/upload_content.hpp"
#include "tools/upload_pipeline.hpp"
#include "tools/tool_outcome.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

TEST(UploadContent, PathRewritingTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The text before the first colon is the key and decides the target, with input tried before
  // output, so `input_output` becomes /input. The value must be an absolute path filling the rest
  // of the line, optionally quoted; a list or a trailing comment leaves the line alone. Paths
  // already starting with /input or /pipelines are kept, and that is a plain prefix test, hence
  // /inputs/a stays. The path is then replaced wherever it occurs in the line, which turns
  // `/a/b_input: /a/b` into `/input_input: /input`.
  const Case cases[] = {
      {"input_dir: /home/user1/data", "input_dir: /input"},
      {"output_dir: '/scratch/run1'", "output_dir: '/output'"},
      {"    input: \"/data/reads.fq\"", "    input: \"/input\""},
      {"INPUT_DIR: /a/b", "INPUT_DIR: /input"},
      {"reads_input_path: /a/b", "reads_input_path: /input"},
      {"input_format: /a/b", "input_format: /a/b"},
      {"input_output: /a/b", "input_output: /input"},
      {"  # input: /home/x", "  # input: /home/x"},
      {"input: data/x.txt", "input: data/x.txt"},
      {"input: /", "input: /"},
      {"input: /input/x", "input: /input/x"},
      {"output: /pipelines", "output: /pipelines"},
      {"input: /inputs/a", "input: /inputs/a"},
      {"input: /in", "input: /input"},
      {"input: [\"/a\"]", "input: [\"/a\"]"},
      {"input:", "input:"},
      {"/a/b_input: /a/b", "/input_input: /input"},
      {"no colon /a/b", "no colon /a/b"},
      {"input: /a/b:c", "input: /input"},
      {"input: \"/a/b\"  # where reads live", "input: \"/a/b\"  # where reads live"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_io_paths(c.in), c.out) << c.in;
  // CRLF line ends come out as LF, and the final line end is kept here; trimming belongs to
  // upload_file_content.
  EXPECT_EQ(rewrite_io_paths("a: 1\r\ninput: /x/y\r\n"), "a: 1\ninput: /input\n");

  const json crate = json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  // For the metadata path the text argument is dropped and the parsed crate is written out
  // instead, with sorted keys and two-space indentation.
  EXPECT_EQ(upload_file_content("ro-crate-metadata.json", "ignored", crate),
            "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
  // Surrounding whitespace is trimmed from each of these, but paths are rewritten only in the
  // top-level Snakefile and the lower-case .yaml file. `workflow/Snakefile`, `.smk`, `.YAML` and
  // `Snakefile.bak` keep /h/x.
  EXPECT_EQ(upload_file_content("Snakefile", "\n  input: '/h/x'\n\n", crate), "input: '/input'");
  EXPECT_EQ(upload_file_content("config/config.yaml", "input: /h/x\n", crate), "input: /input");
  EXPECT_EQ(upload_file_content("workflow/Snakefile", "input: /h/x\n", crate), "input: /h/x");
  EXPECT_EQ(upload_file_content("rules/a.smk", "input: /h/x\n", crate), "input: /h/x");
  EXPECT_EQ(upload_file_content("c.YAML", "input: /h/x\n", crate), "input: /h/x");
  EXPECT_EQ(upload_file_content("Snakefile.bak", " input: /h/x \n", crate), "input: /h/x");

  // Empty, `.` and `..` segments are refused, as are leading and trailing slashes. The dots must
  // make up a whole segment to count, so `a/..b/c` below passes.
  for (const char* bad : {"../x", "a//b", "./ro-crate-metadata.json", "/etc/passwd", "a/", "", "a/./b", "a/.."})
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
  for (const char* good : {"Snakefile", "scripts/run.py", ".dockerignore", "a/..b/c"}) EXPECT_TRUE(is_plain_relative_path(good)) << good;
}

TEST(UploadContent, GuardTargetsOnlyTheDirectFiles) {
  // Only a blob sitting directly in the target counts. `pipelines/b/Snakefile` has the right path
  // but type commit, and for the root target "" the metadata under `x/` is one level too deep.
  const json entries = json::parse(R"([{"path":"pipelines/a/Snakefile","type":"blob"},{"path":"pipelines/b","type":"tree"},
    {"path":"pipelines/b/Snakefile","type":"commit"},{"path":"Snakefile","type":"blob"},{"path":"x/ro-crate-metadata.json","type":"blob"}])");
  EXPECT_TRUE(target_has_pipeline_files(entries, "pipelines/a", "Snakefile"));
  EXPECT_FALSE(target_has_pipeline_files(entries, "pipelines/b", "Snakefile"));
  EXPECT_FALSE(target_has_pipeline_files(entries, "pipelines/c", "Snakefile"));
  EXPECT_TRUE(target_has_pipeline_files(entries, "", "Snakefile"));
  EXPECT_FALSE(target_has_pipeline_files(entries, "", "ro-crate-metadata.json"));
}

class UploadPipeline : public test::RemoteToolTest {
 protected:
  UploadPipeline() : RemoteToolTest("upload") {}

  void SetUp() override {
    // Leaves this SetUp as well when the base one fails fatally, so that nothing below runs on a
    // half-built fixture.
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    github.add_user("tok", "lab");
    // The other pipeline is there to show that an upload keeps files it does not name.
    github.add_repo("lab", "brindlex-hub", test::ApiGithub::Files{{"README.md", "# hub\n"}, {"pipelines/other/Snakefile", "x"}});
    settings.github_token = "tok";
    settings.registry_url = registry.base_url() + "/";
    save();
    // Set through a free function and not on the fixture, so the addresses would outlive this
    // test; TearDown therefore sets them again.
    set_github_bases_for_testing(github.base_url(), github.base_url());
    pipe = dir + "/p";
    put("Snakefile", "rule all:\n    input: \"/home/lab/reads.fq\"\n");
    put("config.yaml", "# Required: input\ninput_dir: /home/lab/data\noutput_dir: '/scratch/out'\nthreads: 4\n");
    put("scripts/plot.py", "print('hi')\n");
    // Whitespace alone is trimmed to nothing, which makes this an empty file for the upload.
    put("empty.txt", "  \n");
    // The name `demo` supplies the directory pipelines/demo, the default commit message and the
    // name in the answer. The keys are deliberately unsorted here, so the sorted output can be
    // told from a plain copy.
    put("ro-crate-metadata.json", R"({"@graph":[{"@id":"./","name":"demo","version":"1.0.0"}],"@context":"c"})");
  }
  void TearDown() override { set_github_bases_for_testing("", ""); }

  // The bytes travel as base64, so quotes, line feeds and invalid UTF-8 reach the file without the
  // shell touching them. The parent folder is made first because `scripts/plot.py` needs one.
  void put(const std::string& rel, std::string_view bytes) {
    const std::string path = pipe + "/" + rel;
    sh("mkdir -p \"$(dirname " + test::q(path) + ")\" && printf '%s' " + test::q(base64_encode(bytes)) +
       " | base64 -d > " + test::q(path));
  }

  mcp::ToolOutcome upload(std::vector<std::string> files, std::optional<std::string> repo = std::nullopt,
                          std::optional<bool> confirm = std::nullopt, std::optional<std::string> message = std::nullopt) {
    // The struct takes message before repo, unlike this helper's own parameters. Both are optional
    // strings, so swapping them would still compile and would send the repository name as the
    // commit message.
    return test::outcome_of(upload_pipeline(*server, UploadPipelineParams{pipe, std::move(files), std::move(message),
                                                                         std::move(repo), confirm}));
  }
  std::vector<std::string> github_lines() {
    std::vector<std::string> out;
    for (const auto& r : github.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so commits, routes and recorded requests
  // do not carry over from one test to the next.
  test::ApiGithub github;
  test::HttpStub registry;
  std::string pipe;
};

TEST_F(UploadPipeline, SingleRepoModeCommitsTheFilesUnderPipelinesName) {
  // Taken before the upload, because the commit read back in the request list must be the one main
  // pointed to at the start.
  const std::string base = github.head("lab", "brindlex-hub");
  auto out = upload({"Snakefile", "config.yaml", "scripts/plot.py", "empty.txt"});
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->is_error) << out->text;
  const std::string head = github.head("lab", "brindlex-hub");
  EXPECT_EQ(out->text, "Successfully uploaded 'demo' to GitHub!\nPipeline URL: https://github.com/lab/brindlex-hub/tree/"
                       "main/pipelines/demo\nCommit: https://github.com/lab/brindlex-hub/commit/" + head);
  // The guard's tree listing comes before the head is read, and the branch is moved last. Until
  // that PATCH the new tree and commit are reachable from no branch, so a failure on the way
  // leaves main as it was.
  EXPECT_EQ(github_lines(), (std::vector<std::string>{
                                "GET /user", "GET /repos/lab/brindlex-hub",
                                "GET /repos/lab/brindlex-hub/git/trees/main?recursive=1",
                                "GET /repos/lab/brindlex-hub/git/ref/heads/main",
                                "GET /repos/lab/brindlex-hub/git/commits/" + base,
                                "POST /repos/lab/brindlex-hub/git/trees", "POST /repos/lab/brindlex-hub/git/commits",
                                "PATCH /repos/lab/brindlex-hub/git/refs/heads/main"}));
  for (const auto& r : github.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("User-Agent"), "brindlex-desktop");
  }
  EXPECT_EQ(registry.request_count(), 0u);  // nothing at the target: no registry question

  // The tree request: sorted keys, entries in list order, the empty file left out, the metadata last.
  const json tree = json::parse(github.requests()[5].body);
  // Compares the raw body, since parsing into json sorts the keys and would hide the order in
  // which they were sent.
  EXPECT_EQ(github.requests()[5].body.substr(0, 14), "{\"base_tree\":\"");
  // Four files were asked for; empty.txt drops out and the metadata is added without being listed,
  // which makes four again.
  ASSERT_EQ(tree["tree"].size(), 4u);
  EXPECT_EQ(tree["tree"][0].dump(), R"({"content":"rule all:\n    input: \"/input\"","mode":"100644","path":"pipelines/demo/Snakefile","type":"blob"})");
  // The comment line mentions input after a colon but stays as it is, and so does `threads: 4`.
  // Only the two path lines change, and the final line feed is trimmed.
  EXPECT_EQ(tree["tree"][1]["content"], "# Required: input\ninput_dir: /input\noutput_dir: '/output'\nthreads: 4");
  EXPECT_EQ(tree["tree"][2]["path"], "pipelines/demo/scripts/plot.py");
  EXPECT_EQ(tree["tree"][3]["path"], "pipelines/demo/ro-crate-metadata.json");
  const json commit = json::parse(github.requests()[6].body);
  EXPECT_EQ(commit["message"], "Upload demo");
  EXPECT_EQ(commit["parents"].size(), 1u);
  // The body holds the sha and nothing else. Without a force flag GitHub accepts only a
  // fast-forward, which is what protects a commit pushed by somebody else in the meantime.
  EXPECT_EQ(json::parse(github.requests()[7].body), json({{"sha", head}}));

  auto files = github.files("lab", "brindlex-hub");
  EXPECT_EQ(files.at("pipelines/demo/ro-crate-metadata.json"),
            "{\n  \"@context\": \"c\",\n  \"@graph\": [\n    {\n      \"@id\": \"./\",\n      \"name\": \"demo\",\n"
            "      \"version\": \"1.0.0\"\n    }\n  ]\n}");
  EXPECT_EQ(files.at("pipelines/other/Snakefile"), "x");  // the rest of the repository stays
  EXPECT_FALSE(files.contains("pipelines/demo/empty.txt"));
}

TEST_F(UploadPipeline, PerPipelineModeCreatesAMissingRepositoryAndSkipsTheGuard) {
  settings.per_pipeline_repo = true;
  save();
  auto missing = upload({"Snakefile"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "Per-pipeline repo mode is enabled but no repo_name provided. Ask the user for a repository name.");

  auto out = upload({"Snakefile", "ro-crate-metadata.json"}, "demo-repo", std::nullopt, "");
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->is_error) << out->text;
  EXPECT_THAT(out->text, StartsWith("Successfully uploaded 'demo' to GitHub!\nPipeline URL: https://github.com/lab/demo-repo\n"));
  auto lines = github_lines();
  // Stops the test before the fixed positions below could run past the end. They count from the
  // start of the test, as the record is not cleared after the call without a repository name.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "POST /user/repos");
  EXPECT_EQ(lines[3], "GET /repos/lab/demo-repo/git/ref/heads/main");  // no guard for a new repository
  // auto_init makes GitHub create a first commit, so main exists and gives the upload a parent;
  // the README.md found below comes from it.
  EXPECT_EQ(json::parse(github.requests()[2].body), json::parse(R"({"auto_init":true,"description":"Brindlex pipelines","name":"demo-repo"})"));
  auto files = github.files("lab", "demo-repo");
  // In this mode the files go to the root of the repository, not under pipelines/demo.
  EXPECT_TRUE(files.contains("Snakefile"));
  EXPECT_TRUE(files.contains("README.md"));
  EXPECT_EQ(json::parse(github.requests()[6].body)["message"], "");  // an empty message is a message
}

TEST_F(UploadPipeline, TheOverwriteGuardStopsOnSomeoneElsesPipeline) {
  github.push("lab", "brindlex-hub", {{"pipelines/demo/Snakefile", "old"}});
  // `demo` belongs to someone else and `lab` owns only `x`, so neither a matching name nor a
  // matching author is enough alone: both must agree in one entry.
  registry.route("GET", "/api/pipelines", test::StubResponse::json(200, R"([{"name":"demo","author":"someone"},{"name":"x","author":"lab"}])"));
  const std::string before = github.head("lab", "brindlex-hub");
  auto stopped = upload({"Snakefile"});
  ASSERT_TRUE(stopped);
  // Stopping is an ordinary answer that puts a question to the user, so it is not marked as an
  // error.
  EXPECT_FALSE(stopped->is_error);
  EXPECT_THAT(stopped->text, StartsWith("⚠️ ACTION REQUIRED — NOT UPLOADED YET."));
  EXPECT_THAT(stopped->text, HasSubstr("\n\nThe directory `pipelines/demo/` in `lab/brindlex-hub` already contains pipeline "
                                       "files. Tell the user, in their language, and ask them to choose — for example: \"A "
                                       "pipeline name with this name already contains"));
  EXPECT_THAT(stopped->text, HasSubstr("- If the user wants to change it: change the `name` field in ro-crate-metadata.json"));
  EXPECT_EQ(github.head("lab", "brindlex-hub"), before);
  // The stored address ends in a slash, yet the target has just one. The GitHub token is not
  // passed on to the registry, as the next line checks.
  EXPECT_EQ(registry.requests().at(0).target, "/api/pipelines");
  EXPECT_FALSE(registry.requests().at(0).header("Authorization"));

  auto confirmed = upload({"Snakefile"}, std::nullopt, true);
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(confirmed->is_error);
  EXPECT_THAT(confirmed->text, StartsWith("Successfully uploaded"));
  EXPECT_EQ(registry.request_count(), 2u);  // asked again, then let through

  // A new version of the user's own registered pipeline passes without a question.
  registry.route("GET", "/api/pipelines", test::StubResponse::json(200, R"([{"name":"demo","author":"lab"}])"));
  test::HttpStub own;
  own.route("GET", "/api/pipelines", test::StubResponse::json(200, R"([{"name":"demo","author":"lab"}])"));
  settings.registry_url = own.base_url();
  save();
  // The confirmed upload left its files in pipelines/demo, so the guard has something to find
  // here, and the registry entry is what lets the call through.
  auto mine = upload({"Snakefile"});
  ASSERT_TRUE(mine);
  EXPECT_THAT(mine->text, StartsWith("Successfully uploaded"));

  // Per-pipeline wording.
  github.add_repo("lab", "r2", test::ApiGithub::Files{{"ro-crate-metadata.json", "{}"}});
  settings.per_pipeline_repo = true;
  settings.registry_url = "http://127.0.0.1:9";  // unreachable: not the user's own
  save();
  auto repo = upload({"Snakefile"}, "r2");
  ASSERT_TRUE(repo);
  EXPECT_THAT(repo->text, HasSubstr("\n\nA GitHub repository named `r2` already contains pipeline files."));
  EXPECT_THAT(repo->text, HasSubstr("ask the user for a new repository name and call upload_pipeline again with that repo_name"));
}

TEST_F(UploadPipeline, ErrorAnswers) {
  // Unreadable or binary files, and entries that are not plain relative paths: nothing written.
  const std::string before = github.head("lab", "brindlex-hub");
  // The length is given as ten bytes. The first, 0x89, is a UTF-8 continuation byte and cannot
  // start a character, so the content is invalid from the outset.
  put("logo.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  // A readable file earlier in the list does not get uploaded on its own: one bad entry stops the
  // whole call.
  auto nofile = upload({"Snakefile", "missing.txt"});
  EXPECT_THAT(nofile->text, StartsWith("Cannot read 'missing.txt': Failed to read: "));
  auto binary = upload({"logo.png"});
  EXPECT_EQ(binary->text, "Cannot upload 'logo.png': it is not UTF-8 text, and only text files can be uploaded. Leave it out of files.");
  for (const char* bad : {"../secret", "./ro-crate-metadata.json", "a//b", "/etc/passwd"}) {
    // Clearing the record for each entry lets the last check show that a bad path is refused
    // before GitHub is asked anything.
    github.clear_requests();
    auto refused = upload({bad});
    EXPECT_TRUE(refused->is_error);
    EXPECT_THAT(refused->text, StartsWith(std::string("Invalid file entry '") + bad + "'"));
    EXPECT_TRUE(github.requests().empty());
  }
  EXPECT_EQ(github.head("lab", "brindlex-hub"), before);

  // Metadata problems, in per-pipeline mode too (it is read before the mode is looked at).
  settings.per_pipeline_repo = true;
  save();
  // A repository that does not exist yet is not made for files that cannot go.
  EXPECT_EQ(upload({"Snakefile", "logo.png"}, "fresh-repo")->text,
            "Cannot upload 'logo.png': it is not UTF-8 text, and only text files can be uploaded. Leave it out of files.");
  EXPECT_FALSE(github.has_repo("lab", "fresh-repo"));
  put("ro-crate-metadata.json", "{");
  EXPECT_THAT(upload({"Snakefile"})->text, StartsWith("Invalid ro-crate-metadata.json: Invalid JSON: "));
  sh("rm " + test::q(pipe + "/ro-crate-metadata.json"));
  EXPECT_THAT(upload({"Snakefile"})->text, StartsWith("Cannot read ro-crate-metadata.json: Failed to read: "));

  // No token.
  settings.github_token = "";
  save();
  github.clear_requests();
  EXPECT_EQ(upload({"Snakefile"})->text,
            "GitHub login is required. Please open the Brindlex app, connect GitHub from the GitHub panel, and try again.");
  EXPECT_TRUE(github.requests().empty());
}

TEST_F(UploadPipeline, RefusedUpdatesAndUnreachableGithub) {
  // Another writer moves main between the head read and the update: not a fast-forward.
  github.push_before_next_update("lab", "brindlex-hub", {{"README.md", "changed\n"}});
  auto raced = upload({"Snakefile"});
  ASSERT_TRUE(raced);
  EXPECT_TRUE(raced->is_error);
  EXPECT_EQ(raced->text, "Failed to update branch ref: {\"message\":\"Update is not a fast forward\"}");
  EXPECT_EQ(github.files("lab", "brindlex-hub").at("README.md"), "changed\n");
  EXPECT_FALSE(github.files("lab", "brindlex-hub").contains("pipelines/demo/Snakefile"));

  settings.per_pipeline_repo = true;
  save();
  EXPECT_EQ(upload({"Snakefile"}, "bad name")->text,
            "Invalid repository name 'bad name': use letters, digits, '.', '_' and '-' only.");
  // Both characters are in the allowed set, so `..` has to be refused as a case of its own.
  EXPECT_EQ(upload({"Snakefile"}, "..")->text, "Invalid repository name '..': use letters, digits, '.', '_' and '-' only.");
  github.refuse_repo_creation();
  auto refused = upload({"Snakefile"}, "new-one");
  EXPECT_EQ(refused->text, "Failed to create GitHub repo: {\"message\":\"name already exists on this account\"}");

  github.stop();
  auto gone = upload({"Snakefile"}, "r");
  // A refusal by GitHub is a tool answer marked as an error, but a failed connection comes back as
  // an error in the outcome, with the JSON-RPC code for an internal error. It must arrive as the
  // task's value, since outcome_of fails the test for one handed up.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, -32603);
  EXPECT_THAT(gone.error().message, HasSubstr("/user"));
}

TEST_F(UploadPipeline, ARepositoryWithoutMainIsTriedFiveTimes) {
  // With nullopt the repository exists but has no commit, so it is found, not created, and the
  // read of main has nothing to return.
  github.add_repo("lab", "empty", std::nullopt);
  settings.per_pipeline_repo = true;
  save();
  auto out = upload({"Snakefile"}, "empty");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "Could not get latest commit SHA. The repository may not have a main branch. Please ensure the "
                       "repository is initialized with at least one commit.");
  int reads = 0;
  // The comparison adds 1 for each matching line and 0 for the others.
  for (const auto& line : github_lines()) reads += line == "GET /repos/lab/empty/git/ref/heads/main";
  EXPECT_EQ(reads, 5);
}

}  // namespace
}  // namespace brindlex
