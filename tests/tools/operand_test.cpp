// A caller's word that begins with "-" reaches the host as a name, never as an option: the tools
// run against a private sshd of the test host whose sessions start in a scratch login folder
// full of canary files, so a word read as an option (find's -delete, rm's -rf) could only harm
// that folder, and the test sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "support/temp_home.hpp"
#include "support/source_path.hpp"
#include "tools/authoring_tools.hpp"
#include "tools/build_tools.hpp"
#include "tools/cleanup_tools.hpp"
#include "tools/download_tools.hpp"
#include "tools/result_tools.hpp"
#include "tools/tool_fixture.hpp"
#include "viewer/viewer.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::call;

class ConfinedLogin : public test::RemoteToolTest {
 protected:
  ConfinedLogin() : RemoteToolTest("operands") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    login = dir + "/login";
    sh("mkdir -p login/keep/sub && echo one > login/keep.txt && echo two > login/keep/sub/deep.txt && "
       "echo three > login/.hidden");
    sshd = host->start_private_sshd("ForceCommand cd " + test::q(login) +
                                    " && exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"");
    settings = host->config(test::AuthKind::Key, sshd->port());
    settings.repo_path = dir;
    settings.plugins_dir = (home.path() / "plugins").string();
    ASSERT_NO_FATAL_FAILURE(save());
    server.emplace(settings);
    viewer::set_browser_opener([](const std::string&) -> Result<void> { return {}; });
    before = tree();
  }
  void TearDown() override {
    viewer::set_browser_opener({});
    host->run_as_user("rm -rf " + test::q(dir));
  }

  // Every entry below the login folder with its content: what a stray option would change.
  std::string tree() {
    auto r = host->run_as_user("cd " + test::q(login) +
                               " && find . -print | LC_ALL=C sort | while read -r f; do printf '%s ' \"$f\"; "
                               "[ -f \"$f\" ] && cat \"$f\"; echo; done");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // Writes `bytes` to login/rel, exactly; the tree to compare with grows by it.
  void put(const std::string& rel, std::string_view bytes) {
    const std::string path = login + "/" + rel;
    sh("mkdir -p " + test::q(fs::path(path).parent_path().string()) + " && printf '%s' " +
       test::q(base64_encode(bytes)) + " | base64 -d > " + test::q(path));
    before = tree();
  }

  std::string login;
  std::unique_ptr<test::SshServer> sshd;
  std::string before;
};

constexpr const char* kOptionWords[] = {"-delete", "-rf", "-exec", "-n", "-fprint x", "-delete/x", "--help", "-"};

// A folder that is not there is reported by its own name, and nothing in the login folder changes
// (find once read "-delete" as its expression and emptied it).
TEST_F(ConfinedLogin, ReviewPipelineTakesOptionLikeFoldersAsFolders) {
  for (const std::string word : kOptionWords) {
    SCOPED_TRACE(word);
    auto answer = call(review_pipeline(*server, PipelineDirParams{word}));
    EXPECT_TRUE(answer.is_error);
    EXPECT_THAT(answer.text, StartsWith("Cannot list pipeline directory '" + word + "': find: "));
    EXPECT_THAT(answer.text, HasSubstr(word + "': No such file or directory"));
    EXPECT_THAT(answer.text, Not(HasSubstr("./")));
    EXPECT_EQ(tree(), before);
  }
}

// A pipeline in a folder named like an option is reviewed as any other, its files named as the
// caller named the folder.
TEST_F(ConfinedLogin, ReviewPipelineOfAFolderNamedLikeAnOption) {
  const fs::path fixture = test::source_path() / "tests/tools/fixtures/review";
  for (const auto& entry : fs::recursive_directory_iterator(fixture)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    put("-delete/pipe/" + fs::relative(entry.path(), fixture).string(), bytes.str());
  }
  auto answer = call(review_pipeline(*server, PipelineDirParams{"-delete/pipe"}));
  ASSERT_FALSE(answer.is_error) << answer.text;
  std::ifstream golden(test::source_path() / "tests/tools/golden/review_report.txt", std::ios::binary);
  std::stringstream expected;
  expected << golden.rdbuf();
  std::string report = answer.text;
  EXPECT_THAT(report, StartsWith("PIPELINE REVIEW — -delete/pipe (7 files)"));
  for (auto at = report.find("-delete/pipe"); at != std::string::npos; at = report.find("-delete/pipe", at))
    report.replace(at, 12, "{dir}/pipe");
  EXPECT_EQ(report, expected.str());
  EXPECT_EQ(tree(), before);
}

// A file named like an option is read, not handed to base64 as one; a folder so named is listed,
// sized and read by its name, the answer naming its files as the caller named the folder.
TEST_F(ConfinedLogin, ShowResultsReadsOptionLikeNames) {
  test::write_file(home.path() / "plugins" / "bam" / "manifest.json", R"({"name":"v-bam","version":"1","extensions":["bam"]})");
  put("-n.png", "n file\n");
  put("-rf.png", "rf file\n");
  put("-delete/a.png", "PNG!");
  put("-delete/x.bam", "BAM");
  for (const std::string name : {"-n.png", "-rf.png"}) {
    SCOPED_TRACE(name);
    auto answer = call(show_results(*server, ShowResultsParams{name, std::nullopt, "none", std::nullopt}));
    ASSERT_FALSE(answer.is_error) << answer.text;
    EXPECT_THAT(answer.text, HasSubstr("Displaying 1 file(s):\n  " + name + " ("));
    EXPECT_EQ(viewer::current_view()->files.at(name).data, name.substr(1, name.size() - 5) + " file\n");
  }
  auto folder = call(show_results(*server, ShowResultsParams{"-delete", std::nullopt, "none", std::nullopt}));
  ASSERT_FALSE(folder.is_error) << folder.text;
  EXPECT_THAT(folder.text, HasSubstr("Displaying 2 file(s):\n  a.png (4 bytes)\n  x.bam (3 bytes, server-side)"));
  EXPECT_EQ(viewer::current_view()->files.at("a.png").data, "PNG!");
  EXPECT_EQ(viewer::current_view()->remote_files.get().at("x.bam").remote_path, "-delete/x.bam");
  auto missing = call(show_results(*server, ShowResultsParams{"-gone", std::nullopt, "none", std::nullopt}));
  EXPECT_EQ(missing.text, "File not found: -gone");
  EXPECT_EQ(tree(), before);
}

// A file and a folder named like options are copied from the login folder by their names.
TEST_F(ConfinedLogin, DownloadResultsCopiesOptionLikeNames) {
  put("-n", "n file");
  put("-delete/-rf", "rf file");
  const fs::path local = home.path() / "got";
  auto file = call(download_results(*server, DownloadResultsParams{"-n", local.string()}));
  EXPECT_EQ(file.text, "Downloaded to: " + (local / "-n").string() + "\n✓ -n (6 bytes)");
  EXPECT_EQ(test::read_file(local / "-n"), "n file");
  auto folder = call(download_results(*server, DownloadResultsParams{"-delete", local.string()}));
  EXPECT_FALSE(folder.is_error) << folder.text;
  EXPECT_THAT(folder.text, HasSubstr("✓ 1 file(s) saved:\n  -rf (7 bytes)"));
  EXPECT_EQ(test::read_file(local / "-rf"), "rf file");
  auto missing = call(download_results(*server, DownloadResultsParams{"-gone", local.string()}));
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.text, StartsWith("Download failed for '-gone': Remote base64 failed: base64: -gone: "));
  EXPECT_EQ(tree(), before);
}

// An image name is no path: one that begins with "-" is refused before anything runs.
TEST_F(ConfinedLogin, ImageNamesThatBeginWithADashAreRefused) {
  for (const std::string image : {"-rf", "--help", "-"}) {
    SCOPED_TRACE(image);
    const std::string refusal = "Refused: image_name \"" + image + "\" begins with \"-\", which a command would read as an option";
    const mcp::ToolResult answers[] = {
        call(cleanup_failed(*server, CleanupFailedParams{image, "run1", true, true})),
        call(delete_pipeline(*server, DeletePipelineParams{"pipelines/p", image})),
        call(build_image(*server, BuildParams{"keep", image})),
        call(check_build_status(*server, CheckBuildParams{image})),
    };
    for (const auto& answer : answers) {
      EXPECT_TRUE(answer.is_error);
      EXPECT_EQ(answer.text, refusal);
    }
  }
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace brindlex
