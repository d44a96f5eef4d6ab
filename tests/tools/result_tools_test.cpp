// show_results called directly on a ToolSet against the SSH test host, where its one survey of the
// host cannot answer everything: the steps it leaves to a later command still give the answer
// and the view that asking each step alone gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace
}  // namespace brindlex
