/*
 * Checks the texts that tool_description returns for tool names and the list of names that have
 * one. The names are held against the golden table. Short texts are compared whole, long ones by
 * their beginnings and endings, their line feeds, and passages where quoting or the joining of
 * string pieces could go wrong. A rewording that touches one of the quoted passages has to be made
 * here as well, while one elsewhere in a long text goes unnoticed.
 */
#include "tools/descriptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/golden_table.hpp"

namespace brindlex {
namespace {

// Counts occurrences that do not overlap, since the search goes on behind each match: "aa" is
// found once in "aaa". what must not be empty, because an empty text matches again at the same
// place and the loop would not end.
size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

TEST(ToolDescriptions, EveryToolHasOneDistinctNonEmptyText) {
  const std::vector<std::string> names = test::golden_tool_names();
  // Compares vectors, so the order counts too, not just the set of names. The views built here
  // point into names, which outlives the comparison.
  EXPECT_EQ(described_tool_names(), std::vector<std::string_view>(names.begin(), names.end()));
  // Holds views and not copies, so the texts have to stay in place after the call that returned
  // them.
  std::set<std::string_view> seen;
  for (std::string_view name : names) {
    auto d = tool_description(name);
    EXPECT_FALSE(d.empty()) << name;
    // insert reports false in second when an equal text is already in the set, which is how two
    // tools sharing a description are found.
    EXPECT_TRUE(seen.insert(d).second) << "duplicate description for " << name;
    // No stray escapes or placeholders left from transcription.
    EXPECT_EQ(d.find("\\n"), std::string_view::npos) << name;
    EXPECT_NE(d.back(), '\n') << name;
    EXPECT_NE(d.front(), ' ') << name;
  }
}

TEST(ToolDescriptions, UnknownNamesAnswerEmpty) {
  // Near misses that rule out a looser lookup: another case, a trailing blank, the beginning of a
  // name, a name with one letter more. The empty name and one sorting after write_file must simply
  // find nothing.
  for (std::string_view name : {"", "Build_image", "build_image ", "build", "write_filex", "zzz"})
    EXPECT_TRUE(tool_description(name).empty()) << "'" << name << "'";
}

TEST(ToolDescriptions, ShortTextsExactly) {
  EXPECT_EQ(tool_description("search_pipelines"), "Search pipelines by keyword in the registry");
  EXPECT_EQ(tool_description("list_pipelines"), "List all pipelines in the registry");
  EXPECT_EQ(tool_description("write_file"),
            "Write content to a file on the remote SSH server. Creates parent directories if needed.");
  EXPECT_EQ(tool_description("remove_symlink"), "Remove a symbolic link on the remote SSH server");
  EXPECT_EQ(tool_description("validate_pipeline"), "Validate a pipeline directory structure on the remote SSH server");
  EXPECT_EQ(tool_description("get_templates"), "Get pipeline file templates for creating new pipelines");
  EXPECT_EQ(tool_description("get_generation_guide"),
            "Get the pipeline generation guide with rules for Snakefiles and Dockerfiles");
  // Adjacent literals are joined with nothing in between, so the blank before the closing quote of
  // the first one belongs to the text: "uses the " and "configured".
  EXPECT_EQ(tool_description("dry_run"),
            "Dry-run a pipeline (snakemake -n -p) on the remote server via SSH. If output_dir is omitted, uses the "
            "configured output directory.");
}

TEST(ToolDescriptions, MultiLineTextsHaveTheirLineStructure) {
  // read_file: five lines joined by single line feeds.
  auto read = tool_description("read_file");
  // The last line has no line feed after it, so five lines give four.
  EXPECT_EQ(count(read, "\n"), 4u);
  EXPECT_TRUE(read.starts_with("Read a file's contents on the remote SSH server. Two valid uses:\n(1) INTERNAL"));
  EXPECT_TRUE(read.ends_with("only mention download_results if the user themselves expresses interest in keeping a copy."));

  // download_pipeline: twelve lines, three of them empty.
  auto dl = tool_description("download_pipeline");
  EXPECT_EQ(count(dl, "\n"), 11u);
  // An empty line shows as a pair of line feeds. As count steps over whole pairs, two empty lines
  // in a row, three line feeds, would count once.
  EXPECT_EQ(count(dl, "\n\n"), 3u);
  // The three escaped bytes are the UTF-8 form of a dash. A hex escape takes in all hex digits
  // that follow, so the blank after \x94 is what ends it.
  EXPECT_NE(dl.find("saves to the configured pipelines directory.\n\nMANDATORY \xE2\x80\x94 SECURITY REVIEW BEFORE "
                    "DOWNLOAD (two-call protocol):\nFirst call"),
            std::string_view::npos);
  EXPECT_NE(dl.find("previous approval.\n\nFALLBACK ON CLONE FAILURE:\nIf the second call"), std::string_view::npos);
  EXPECT_TRUE(dl.ends_with("otherwise leave it as-is."));

  // One-line texts stay one line.
  for (auto name : {"upload_pipeline", "publish_pipeline", "unpublish_pipeline", "execute_pipeline", "show_results",
                    "configure_input", "list_files", "prepare_input"})
    EXPECT_EQ(tool_description(name).find('\n'), std::string_view::npos) << name;
}

TEST(ToolDescriptions, QuotesBracesAndNonAsciiSurvive) {
  auto exec = tool_description("execute_pipeline");
  // The braces are part of the text: nothing fills in {run_name} or the directories, and the
  // client reads them as written.
  EXPECT_NE(exec.find("Outputs are stored at {configured_output_dir}/{run_name}/. Logs are written to "
                      "{output_dir}/{run_name}/pipeline.log."),
            std::string_view::npos);
  auto remove = tool_description("remove_input");
  EXPECT_TRUE(remove.ends_with("relative_path is relative to pipelines_input (e.g. \"run-001/data.fastq\" or \"data.fastq\")."));
  auto upload = tool_description("upload_pipeline");
  EXPECT_NE(upload.find("`ro-crate-metadata.json` -> `@graph[@id=='./']` -> `name` field"), std::string_view::npos);
  EXPECT_TRUE(upload.ends_with("Do NOT mention the Hub or its registry status to the user; it is not relevant to them."));
  auto unpublish = tool_description("unpublish_pipeline");
  EXPECT_NE(unpublish.find("`refs/tags/<pipeline-name>/v<version>`"), std::string_view::npos);
  EXPECT_NE(unpublish.find("(with `scope='latest'` or `scope='all'`)"), std::string_view::npos);
  auto mount = tool_description("mount_s3_bucket");
  EXPECT_NE(mount.find("IAM instance role \xE2\x80\x94 no keys"), std::string_view::npos);
  auto configure = tool_description("configure_input");
  EXPECT_NE(configure.find("(as /input/<name>)"), std::string_view::npos);
}

// Nine pieces meet at eight seams. The loop names each by words from both sides and wants it
// exactly once, so a missing blank, a lost piece or a changed order shows up with the seam that
// broke.
TEST(ToolDescriptions, ShowResultsIsNinePiecesWithTheGuideAddress) {
  auto show = tool_description("show_results");
  // The address comes from the build's macro, so the expectation follows a build that sets another
  // registry. Starting from a std::string is needed because + cannot join two literals.
  const std::string guide = std::string("development guide at ") + BRINDLEX_DEFAULT_REGISTRY_URL +
                            "/plugins/guide. Do NOT attempt to install plugins yourself";
  EXPECT_NE(show.find(guide), std::string_view::npos);
  // Piece boundaries: each piece ends with "." or ")" and the next follows after one blank.
  for (std::string_view seam : {"help the user. Pass a DIRECTORY", "only that file. File formats",
                                "choose a plugin. If the user asks", "plugin installation is GUI-only. When the user",
                                "calling show_results again. IMPORTANT workflow", "with data tables. PIPELINE OUTPUT",
                                "MEME results alike. NOT-INSTALLED VIEWER", "in this case. MEME RESULTS"})
    EXPECT_EQ(count(show, seam), 1u) << seam;
  EXPECT_NE(show.find("or with reference=\"none\" if the user has no reference."), std::string_view::npos);
  EXPECT_NE(show.find("with pipeline_viewer=\"yes\" or \"no\". Never open"), std::string_view::npos);
  EXPECT_NE(show.find("(re-call show_results with pipeline_viewer=\"no\"). Never silently"), std::string_view::npos);
  EXPECT_TRUE(show.ends_with("then call show_results on the folder they chose."));
  // The opposite slip to a missing blank: one piece ending with a blank and the next beginning
  // with one.
  EXPECT_EQ(count(show, "  "), 0u);
}

}  // namespace
}  // namespace brindlex
