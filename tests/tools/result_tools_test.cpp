// show_results called directly on a ToolSet against the SSH test host, where its one survey of the
// host cannot answer everything: the steps it leaves to a later command still give the answer
// and the view that asking each step alone gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/github_url.hpp"
#include "plugins/installer.hpp"
#include "support/http_stub.hpp"
#include "tools/result_tools.hpp"
#include "tools/tool_fixture.hpp"
#include "viewer/viewer.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::call;

class ResultTools : public test::RemoteToolTest {
 protected:
  ResultTools() : RemoteToolTest("result-tools") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    settings.plugins_dir = (home.path() / "plugins").string();
    for (const std::string ext : {"png", "bam", "pdf"})
      test::write_file(home.path() / "plugins" / ext / "manifest.json",
                       R"({"name":"v-)" + ext + R"(","version":"1","extensions":[")" + ext + R"("]})");
    ASSERT_NO_FATAL_FAILURE(save());
    viewer::set_browser_opener([](const std::string&) -> Result<void> { return {}; });
  }
  void TearDown() override {
    viewer::set_browser_opener({});
    host->run_as_user("rm -rf " + test::q(dir));
  }

  mcp::ToolResult show(const std::string& path, std::optional<std::string> filter, std::optional<std::string> ref) {
    return call(show_results(*server, ShowResultsParams{path, std::move(filter), std::move(ref), std::nullopt}));
  }
};

// A filter that leaves no file needing a reference, where the host saw one: the deeper search
// the survey left out runs after all, and finds the BAM file for the reference question.
TEST_F(ResultTools, FilteredFolderStillSearchedDeeper) {
  sh("mkdir -p out/sub && printf '%%PDF' > out/doc.pdf && printf 'BAM' > out/sub/x.bam");
  const auto r = show(dir + "/out", "pdf", std::nullopt);
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_THAT(r.text, StartsWith("[Reference check] Genomics files detected."));
  EXPECT_THAT(r.text, HasSubstr("No FASTA reference file found in the directory."));
}

// A name that is no UTF-8 is asked again by the name as it came back, which the host does not
// have: sized 0 as before. Small files are read in one go, each failure named on its own.
TEST_F(ResultTools, FileListSizesAndReads) {
  sh("mkdir out && printf 'BAM!' > out/ok.bam && printf 'BAI' > out/ok.bam.bai && printf 'x' > \"out/$(printf "
     "'bad\\377.bam')\" && printf 'PNG1' > out/a.png && printf 'PNG22' > out/b.png && printf 'no' > out/c.png && "
     "chmod 000 out/c.png");
  const auto r = show(dir + "/out", std::nullopt, "none");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_THAT(r.text, HasSubstr("Displaying 4 file(s):"));
  for (const std::string line : {"\n  a.png (4 bytes)", "\n  b.png (5 bytes)", "\n  ok.bam (4 bytes, server-side)",
                                 "\n  bad\xEF\xBF\xBD.bam (0 bytes, server-side)"})
    EXPECT_THAT(r.text, HasSubstr(line));
  EXPECT_THAT(r.text, HasSubstr("\n\nSkipped 1 file(s):\nc.png: "));
  EXPECT_THAT(r.text, HasSubstr("Permission denied"));

  const auto view = viewer::current_view();
  const auto remote = view->remote_files.get();
  ASSERT_TRUE(remote.contains("ok.bam.bai"));
  EXPECT_EQ(remote.at("ok.bam.bai").size, 3u);
  EXPECT_FALSE(remote.at("ok.bam.bai").listed);
  EXPECT_EQ(view->files.at("b.png").data, "PNG22");
}

// A single file of a kind that is read: read in the survey itself; a missing one is not found.
TEST_F(ResultTools, SingleFileReadOrMissing) {
  sh("printf 'one png' > one.png");
  const auto r = show(dir + "/one.png", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_THAT(r.text, HasSubstr("Displaying 1 file(s):\n  one.png (7 bytes)"));
  EXPECT_EQ(viewer::current_view()->files.at("one.png").data, "one png");
  const auto missing = show(dir + "/none.png", std::nullopt, std::nullopt);
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "File not found: " + dir + "/none.png");
}

// A registry's pipeline viewer kept in a sub-folder of its repository: its manifest is read from
// that sub-folder, not from the repository's root.
TEST_F(ResultTools, RegistryViewerInRepositorySubFolder) {
  test::HttpStub stand;
  stand.route("GET", "/api/plugins",
              test::StubResponse::json(200, R"([{"name":"meme-dashboard",)"
                                            R"("github_url":"https://github.com/lab/viewers/tree/dev/pipelines/meme"}])"));
  stand.route("GET", "/raw/lab/viewers/dev/pipelines/meme/manifest.json",
              test::StubResponse::json(200, R"({"name":"meme-dashboard","plugin_type":"pipeline",)"
                                            R"("pipeline_match":{"rules":[{"names":["MemeFlow"]}]}})"));
  set_github_bases_for_testing("", stand.base_url() + "/raw");
  struct Restore {
    ~Restore() { set_github_bases_for_testing("", ""); }
  } restore;
  settings.registry_url = stand.base_url();
  ASSERT_NO_FATAL_FAILURE(save());
  // The default plugins' background install would ask the same registry: only the lookup is counted.
  claim_default_install();
  sh("mkdir meme && printf '%s' '{\"pipeline\":\"memeflow\",\"run_name\":\"m1\"}' > meme/.brindlex-run.json && "
     "printf 'MOTIF' > meme/motifs.txt");

  const auto r = show(dir + "/meme", std::nullopt, std::nullopt);
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_THAT(r.text, StartsWith("[Pipeline viewer available] This is output from the 'memeflow' pipeline, which has "
                                 "a dedicated viewer ('meme-dashboard') in the Brindlex registry"));
  std::vector<std::string> asked;
  for (const auto& request : stand.requests()) asked.push_back(request.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/plugins", "/raw/lab/viewers/dev/pipelines/meme/manifest.json"}));
}

}  // namespace
}  // namespace brindlex
