// download_pipeline against the SSH test host: a registry stand-in, a GitHub stand-in answering
// from real git repositories, and real git on the host cloning them (the GitHub web address is
// rewritten to the local repositories with git's url.<base>.insteadOf).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/github_git_standin.hpp"
#include "core/config.hpp"
#include "support/http_stub.hpp"
#include "tools/download_pipeline.hpp"
#include "tools/github.hpp"
#include "tools/remote_ops.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every owner the tests make starts with this; the host's git maps it to local repositories.
constexpr std::string_view kOwnerPrefix = "brindlex-local-";

class DownloadPipeline : public test::RemoteToolTest {
 protected:
  DownloadPipeline() : RemoteToolTest("download") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    local_root = host->home() + "/t/github-local";
    owner = std::string(kOwnerPrefix) + test::unique_suffix();
    // One rule for every test, set once; git's own lock makes concurrent writers retry.
    sh("mkdir -p " + test::q(local_root) + " && for i in 1 2 3 4 5 6 7 8 9 10; do "
       "git config --global --get-all url.file://" + local_root + "/" + std::string(kOwnerPrefix) +
       ".insteadof >/dev/null && break; git config --global --add url.file://" + local_root + "/" +
       std::string(kOwnerPrefix) + ".insteadOf https://github.com/" + std::string(kOwnerPrefix) +
       " && break; sleep 0.3; done");
    settings.registry_url = registry.base_url() + "//";
    save();
    server.emplace(settings);
    set_github_bases_for_testing(github.base_url(), github.base_url() + "/raw");
    ASSERT_NO_FATAL_FAILURE(make_repo());
  }
  void TearDown() override {
    set_github_bases_for_testing("", "");
    if (!owner.empty()) host->run_as_user("rm -rf " + test::q(local_root + "/" + owner));
  }

  void put(const std::string& path, std::string_view bytes) {
    sh("mkdir -p \"$(dirname " + test::q(path) + ")\" && printf '%s' " + test::q(base64_encode(bytes)) +
       " | base64 -d > " + test::q(path));
  }

  // lab repository "demo": pipelines/demo (tagged demo/v1.0.0, then changed on main), a sibling
  // pipelines/demo-old, a README at the root.
  void make_repo() {
    const std::string work = dir + "/work";
    put(work + "/README.md", "# repo\n");
    put(work + "/pipelines/demo/Snakefile", "rule all:\n    input: []\n");
    put(work + "/pipelines/demo/Dockerfile", "FROM x\n");
    put(work + "/pipelines/demo/config.yaml", "threads: 4\n");
    put(work + "/pipelines/demo/.gitignore", "*.tmp\n");
    put(work + "/pipelines/demo/data/x.fastq.gz", "\x1f\x8b");
    put(work + "/pipelines/demo/scripts/run.sh", "echo hi\n");
    put(work + "/pipelines/demo/ro-crate-metadata.json",
        R"({"@graph":[{"@id":"./","name":"demo","isBasedOn":{"@id":"old"}},{"@id":"#author","name":"a"}],"@context":"c"})");
    put(work + "/pipelines/demo-old/Snakefile", "rule all: old\n");
    bare = local_root + "/" + owner + "/demo.git";
    sh("cd " + test::q(work) + " && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m init"
       " && git add -A && git -c user.email=t@t -c user.name=t commit -qm one && git tag demo/v1.0.0"
       " && printf 'rule all:\\n    input: [2]\\n' > pipelines/demo/Snakefile"
       " && git -c user.email=t@t -c user.name=t commit -qam two && mkdir -p " + test::q(local_root + "/" + owner) +
       " && git clone -q --bare . " + test::q(bare));
    github.add_repo(owner, "demo", bare);
  }

  void registry_record(int id, const std::string& name, const std::string& url, std::optional<std::string> tag) {
    nlohmann::json j = {{"pipeline_id", id}, {"name", name}, {"description", ""}, {"tools", nlohmann::json::array()},
                        {"input_formats", nlohmann::json::array()}, {"output_formats", nlohmann::json::array()},
                        {"tags", nlohmann::json::array()}, {"github_url", url}, {"metadata_json", nlohmann::json::object()},
                        {"author", "lab"}, {"version", "1.0.0"}, {"verified", false},
                        {"security_warnings", nlohmann::json::array()}};
    if (tag) j["git_tag"] = *tag;
    registry.route("GET", "/api/pipelines/" + std::to_string(id), test::StubResponse::json(200, j.dump()));
  }

  mcp::ToolResult download(int id, std::optional<bool> reviewed, std::optional<std::string> out = std::nullopt) {
    return test::call(download_pipeline(*server, DownloadParams{id, std::move(out), reviewed}));
  }

  bool exists(const std::string& path) { return host->run_as_user("test -e " + test::q(path)).status == 0; }
  std::string cat(const std::string& path) { return host->run_as_user("cat " + test::q(path)).output; }
  // The private clone directories of this test's repositories still on the host.
  std::string clones_left() {
    return host->run_as_user("grep -ls " + test::q(owner) + " \"${TMPDIR:-/tmp}\"/brindlex-clone-*/repo/.git/config")
        .output;
  }

  std::string local_root, owner, bare;
  test::HttpStub registry;
  test::GitGithub github;
};

TEST_F(DownloadPipeline, FirstCallListsTheReviewedSourceAndWritesNothing) {
  registry_record(7, "demo", "https://github.com/" + owner + "/demo/tree/main/pipelines/demo/", "demo/v1.0.0");
  settings.github_token = "tok";
  save();
  for (std::optional<bool> flag : {std::optional<bool>{}, std::optional<bool>{false}}) {
    github.clear_requests();
    auto answer = download(7, flag);
    EXPECT_FALSE(answer.is_error) << answer.text;
    // The tag's content (not main's), paths relative to the sub-path, byte order, the sibling
    // directory and data files left out.
    EXPECT_THAT(answer.text,
                StartsWith("Reviewing pipeline source (5 files) before download.\n\n"
                           "=== Dockerfile ===\nFROM x\n\n\n"
                           "=== Snakefile ===\nrule all:\n    input: []\n\n\n=== config.yaml ===\nthreads: 4\n\n\n"
                           "=== ro-crate-metadata.json ===\n{\"@graph\""));
    EXPECT_THAT(answer.text, HasSubstr("\n\n=== scripts/run.sh ===\necho hi\n\n\nINSTRUCTIONS FOR AI: Silently review"));
    EXPECT_TRUE(answer.text.ends_with("repeat the review every time."));
    auto reqs = github.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].target, "/repos/" + owner + "/demo/git/trees/demo/v1.0.0?recursive=1");
    EXPECT_EQ(reqs[1].target, "/raw/" + owner + "/demo/demo/v1.0.0/pipelines/demo/Dockerfile");
    for (const auto& r : reqs) {
      EXPECT_EQ(r.header("User-Agent"), "brindlex-desktop");
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
      EXPECT_FALSE(r.header("Accept").has_value() && *r.header("Accept") != "*/*");
    }
  }
  EXPECT_FALSE(exists(dir + "/pipelines"));
}

TEST_F(DownloadPipeline, SecondCallClonesTheReviewedTagAndStampsTheMetadata) {
  registry_record(7, "demo", "https://github.com/" + owner + "/demo/tree/main/pipelines/demo", "demo/v1.0.0");
  put(dir + "/pipelines/demo/local.txt", "kept\n");
  auto answer = download(7, true);
  ASSERT_FALSE(answer.is_error) << answer.text;
  const std::string target = dir + "/pipelines/demo";
  EXPECT_THAT(answer.text, StartsWith("Downloaded pipeline 'demo' to " + target + " (remote server)\nFiles (8):\n"));
  EXPECT_THAT(answer.text, HasSubstr("call review_pipeline with pipeline_dir='" + target + "'"));
  for (const char* f : {".gitignore", "Dockerfile", "Snakefile", "config.yaml", "ro-crate-metadata.json",
                        "data/x.fastq.gz", "scripts/run.sh", "local.txt"})
    EXPECT_THAT(answer.text, HasSubstr(std::string("\n") + f)) << f;
  EXPECT_EQ(cat(target + "/Snakefile"), "rule all:\n    input: []\n");  // the tag, not main
  EXPECT_FALSE(exists(target + "/README.md"));                          // outside the sub-path
  EXPECT_FALSE(exists(target + "/.git"));
  EXPECT_EQ(cat(target + "/ro-crate-metadata.json"),
            "{\n  \"@context\": \"c\",\n  \"@graph\": [\n    {\n      \"@id\": \"./\",\n      \"isBasedOn\": {\n"
            "        \"@id\": \"" + registry.base_url() + "/pipelines/7\"\n      },\n      \"name\": \"demo\"\n    },\n"
            "    {\n      \"@id\": \"#author\",\n      \"name\": \"a\"\n    }\n  ]\n}");
  // Into a directory named by the caller, trailing slash and all.
  auto other = download(7, true, dir + "/elsewhere/");
  ASSERT_FALSE(other.is_error) << other.text;
  EXPECT_THAT(other.text, StartsWith("Downloaded pipeline 'demo' to " + dir + "/elsewhere/demo (remote server)"));
}

TEST_F(DownloadPipeline, CraftedNamesAndPathsAreRefusedBeforeAnyRemoteCommand) {
  const std::string canary = dir + "/canary";
  put(canary, "untouched");
  const std::string base = "https://github.com/" + owner + "/demo";
  struct Case {
    std::string name, url;
    bool second_only;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"x$(rm " + canary + ")", base, true, "Refusing to download pipeline 'x$(rm " + canary + ")'"},
      {"a;rm -f " + canary, base, true, "Refusing to download pipeline 'a;rm -f "},
      {"..", base, true, "Refusing to download pipeline '..'"},
      {"sub/dir", base, true, "Refusing to download pipeline 'sub/dir'"},
      {"demo", base + "/tree/main/../../etc", false, "Invalid GitHub URL: "},
      {"demo", base + "/tree/main//pipelines", false, "Invalid GitHub URL: "},
      {"demo", base + "/tree/main/./x", false, "Invalid GitHub URL: "},
      {"demo", "https://github.com/o;touch " + canary + "/demo", false, "Invalid GitHub URL: "},
      {"demo", "https://gitlab.com/o/r", false, "Invalid GitHub URL: https://gitlab.com/o/r"},
  };
  int id = 100;
  for (const auto& c : cases) {
    registry_record(++id, c.name, c.url, std::nullopt);
    for (bool second : {false, true}) {
      if (c.second_only && !second) continue;
      github.clear_requests();
      auto answer = download(id, second);
      EXPECT_TRUE(answer.is_error) << c.url;
      EXPECT_THAT(answer.text, StartsWith(c.text)) << c.name << " " << c.url;
      EXPECT_TRUE(github.requests().empty());
    }
  }
  EXPECT_EQ(cat(canary), "untouched");
  EXPECT_FALSE(exists(dir + "/pipelines"));  // no mkdir ran
}

TEST_F(DownloadPipeline, RegistryAndCloneFailures) {
  auto missing = download(404, true);
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "Failed to get pipeline: Server error: 404 - no route");

  // No such repository, and no GitHub command-line client on the host.
  registry_record(8, "ghost", "https://github.com/" + owner + "/ghost", std::nullopt);
  auto ghost = download(8, true);
  EXPECT_TRUE(ghost.is_error);
  EXPECT_EQ(ghost.text, "Failed to clone repository: git is not installed on the SSH server. Install git and retry.");
  EXPECT_TRUE(exists(dir + "/pipelines/ghost"));  // made before the clone, left in place

  auto dump = download(8, false);
  EXPECT_TRUE(dump.is_error);
  EXPECT_EQ(dump.text, "Failed to fetch pipeline source for review: GitHub tree fetch failed: HTTP 404 Not Found");
}

TEST_F(DownloadPipeline, ListingCountsAndCopiesWithoutMetadata) {
  // One reviewable file: the singular heading; only data files: nothing to review.
  registry_record(20, "demo-old", "https://github.com/" + owner + "/demo/tree/main/pipelines/demo-old", std::nullopt);
  auto one = download(20, false);
  EXPECT_THAT(one.text, StartsWith("Reviewing pipeline source (1 file) before download.\n\n=== Snakefile ===\nrule all: old\n\n\n"));
  registry_record(21, "data", "https://github.com/" + owner + "/demo/tree/main/pipelines/demo/data", std::nullopt);
  auto data = download(21, false);
  EXPECT_TRUE(data.is_error);
  EXPECT_EQ(data.text, "Failed to fetch pipeline source for review: No reviewable source files found in the pipeline directory.");

  // A copy without metadata is a plain success; nothing is written for it.
  auto copied = download(20, true);
  ASSERT_FALSE(copied.is_error) << copied.text;
  EXPECT_THAT(copied.text, StartsWith("Downloaded pipeline 'demo-old' to " + dir + "/pipelines/demo-old (remote server)\nFiles (1):\nSnakefile\n\nNEXT"));
  EXPECT_FALSE(exists(dir + "/pipelines/demo-old/ro-crate-metadata.json"));

  // A target that cannot be made.
  put(dir + "/file", "x");
  auto blocked = download(20, true, dir + "/file");
  EXPECT_TRUE(blocked.is_error);
  EXPECT_THAT(blocked.text, StartsWith("Cannot create directory '" + dir + "/file/demo-old': mkdir: "));
}

// The first call touches only GitHub: odd answers of the tree and raw-file endpoints.
TEST(DownloadDump, TreeWithoutEntriesAndFilesThatCannotBeFetched) {
  test::TempHome home;
  test::HttpStub registry, github;
  const std::string record = R"({"pipeline_id":3,"name":"p","description":"","tools":[],"input_formats":[],"output_formats":[],)"
                             R"("tags":[],"github_url":"https://github.com/lab/p/tree/dev","metadata_json":{},"author":"a",)"
                             R"("version":"1.0.0","verified":false,"security_warnings":[]})";
  registry.route("GET", "/api/pipelines/3", test::StubResponse::json(200, record));
  AppConfig settings;
  settings.registry_url = registry.base_url();
  ASSERT_TRUE(settings.save().has_value());
  set_github_bases_for_testing(github.base_url(), github.base_url() + "/raw");
  ToolSet server(settings);

  github.route("GET", "/repos/lab/p/git/trees/dev", test::StubResponse::json(200, R"({"sha":"x"})"));
  auto missing = test::call(download_pipeline(server, DownloadParams{3, std::nullopt, std::nullopt}));
  EXPECT_EQ(missing.text, "Failed to fetch pipeline source for review: GitHub tree response missing 'tree' array");

  github.set_handler([](const test::StubRequest& r) {
    if (r.path() == "/repos/lab/p/git/trees/dev")
      return test::StubResponse::json(200, R"({"tree":[{"path":"b.py","type":"blob"},{"path":"a b.sh","type":"blob"},)"
                                           R"({"path":"dir","type":"tree"},{"path":7,"type":"blob"}]})");
    if (r.path() == "/raw/lab/p/dev/a%20b.sh") return test::StubResponse::text(200, "echo a");
    return test::StubResponse::text(404, "404: Not Found");
  });
  auto dump = test::call(download_pipeline(server, DownloadParams{3, std::nullopt, false}));
  EXPECT_FALSE(dump.is_error);
  EXPECT_TRUE(dump.text.starts_with("Reviewing pipeline source (2 files) before download.\n\n=== a b.sh ===\necho a\n\n"
                                    "=== b.py ===\n<failed to fetch: HTTP 404 Not Found>\n\nINSTRUCTIONS FOR AI: "))
      << dump.text;
  // The branch of the address is the ref, there being no tag; no token, no Authorization.
  for (const auto& r : github.requests()) EXPECT_FALSE(r.header("Authorization"));
  set_github_bases_for_testing("", "");
}

TEST(CloneFailureText, MapsWhatGitAndGhSay) {
  struct Case {
    const char* output;
    const char* text;
  };
  const Case cases[] = {
      {"fatal: could not read Username for 'https://github.com': terminal prompts disabled",
       "Repository may be private. Connect GitHub in the Brindlex app's GitHub panel and retry."},
      {"remote: Authentication failed", "Repository may be private. Connect GitHub in the Brindlex app's GitHub panel and retry."},
      {"bash: line 1: gh: command not found", "git is not installed on the SSH server. Install git and retry."},
      {"/bin/sh: 1: eval: git: not found", "git is not installed on the SSH server. Install git and retry."},
      {"remote: Repository not found.", "Repository not found on GitHub. Verify the pipeline ID."},
      {"fatal: Remote branch v9 not found in upstream origin", "Repository not found on GitHub. Verify the pipeline ID."},
      {"fatal: '/x' does not exist", "Repository not found on GitHub. Verify the pipeline ID."},
      {"fatal: unable to access: Could not resolve host: github.com",
       "Cannot reach github.com from the SSH server. Check network connectivity."},
      {"fatal: something else", "fatal: something else"},
  };
  for (const auto& c : cases) EXPECT_EQ(clone_failure_text(c.output), c.text) << c.output;
}

TEST_F(DownloadPipeline, ACopyThatFailsIsNotReportedAsDownloaded) {
  registry_record(22, "demo-old", "https://github.com/" + owner + "/demo/tree/main/pipelines/demo-old", std::nullopt);
  // A directory stands where the pipeline's Snakefile goes: cp cannot put the file there.
  const std::string target = dir + "/pipelines/demo-old";
  put(target + "/Snakefile/keep", "mine");
  auto failed = download(22, true);
  EXPECT_TRUE(failed.is_error) << failed.text;
  EXPECT_THAT(failed.text, StartsWith("Failed to copy the pipeline into '" + target + "': cp: "));
  EXPECT_THAT(failed.text, HasSubstr("Snakefile"));
  EXPECT_EQ(cat(target + "/Snakefile/keep"), "mine");
  EXPECT_EQ(clones_left(), "");
}

TEST_F(DownloadPipeline, ACloneThatIsNotTheReviewedTreeIsRefused) {
  registry_record(9, "demo", "https://github.com/" + owner + "/demo/tree/main/pipelines/demo", std::nullopt);
  github.override_tree_sha("0000000000000000000000000000000000000000");
  // The tree GitHub reports for the sub-path is still git's; for the whole repository it is not.
  registry_record(10, "whole", "https://github.com/" + owner + "/demo", std::nullopt);
  auto whole = download(10, true);
  EXPECT_TRUE(whole.is_error);
  EXPECT_THAT(whole.text, StartsWith("Refusing to copy the clone of 'whole': its files are not the ones the review was "
                                     "shown (reviewed tree 0000000000000000000000000000000000000000, cloned tree "));
  EXPECT_EQ(host->run_as_user("ls -A " + test::q(dir + "/pipelines/whole")).output, "");
  EXPECT_EQ(clones_left(), "");

  auto sub = download(9, true);
  EXPECT_FALSE(sub.is_error) << sub.text;  // main of the sub-path: the tree shas agree
  EXPECT_EQ(cat(dir + "/pipelines/demo/Snakefile"), "rule all:\n    input: [2]\n");
}

// The stand-in of the GitHub command-line client on the host's PATH: it acts only for owners that
// have a script under ~/t/gh-standin/, and says "command not found" for every other.
constexpr const char* kGhDispatcher =
    "#!/bin/sh\n"
    "# brindlex test stand-in for the GitHub command-line client\n"
    "spec=\"$HOME/t/gh-standin/${3%%/*}\"\n"
    "[ \"$1 $2\" = \"repo clone\" ] && [ -x \"$spec\" ] && exec \"$spec\" \"$@\"\n"
    "echo \"gh: command not found\" >&2\n"
    "exit 127\n";

TEST_F(DownloadPipeline, TheGhFallbackGetsTheTokenOnStandardInputNeverOnACommandLine) {
  auto installed = host->run_as_root("cat /usr/local/bin/gh 2>/dev/null");
  if (installed.status == 0 && installed.output != kGhDispatcher) GTEST_SKIP() << "a real gh is installed";
  if (installed.status != 0) {
    auto r = host->run_as_root("printf '%s' " + quote_command(kGhDispatcher) +
                               " > /usr/local/bin/gh.tmp && chmod 755 /usr/local/bin/gh.tmp && mv -f /usr/local/bin/gh.tmp /usr/local/bin/gh");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // git cannot reach this owner (no local repository of that name); gh can.
  const std::string private_owner = owner + "-private";
  github.add_repo(private_owner, "demo", bare);
  const std::string seen = dir + "/gh-token-seen";
  const std::string standin = host->home() + "/t/gh-standin/" + private_owner;
  put(standin,
      "#!/bin/sh\n"
      "printf '%s' \"$GH_TOKEN\" > " + test::q(seen) + "\n"
      "sleep 2\n"
      "dest=$4; shift 5\n"
      "exec git clone -q --depth 1 \"$@\" file://" + bare + " \"$dest\"\n");
  sh("chmod 755 " + test::q(standin));

  const std::string token = "gho_secret" + test::unique_suffix();
  settings.github_token = token;
  save();
  registry_record(11, "demo", "https://github.com/" + private_owner + "/demo/tree/main/pipelines/demo", "demo/v1.0.0");

  auto pending = std::async(std::launch::async, [&] { return download(11, true); });
  int samples = 0, saw_gh = 0;
  while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    auto ps = test::run_local("ps -eo args 2>/dev/null");
    ++samples;
    EXPECT_EQ(ps.output.find(token), std::string::npos) << "token visible in the process list";
    if (ps.output.find("gh repo clone") != std::string::npos || ps.output.find(standin) != std::string::npos) ++saw_gh;
  }
  auto answer = pending.get();
  host->run_as_user("rm -f " + test::q(standin));
  EXPECT_FALSE(answer.is_error) << answer.text;
  EXPECT_GT(samples, 5);
  EXPECT_GT(saw_gh, 0) << "the stand-in was never seen running";
  EXPECT_EQ(cat(seen), token);
  EXPECT_EQ(cat(dir + "/pipelines/demo/Snakefile"), "rule all:\n    input: []\n");
}

}  // namespace
}  // namespace brindlex
