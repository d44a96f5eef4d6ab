/*
 * Pins down the decisions behind show_results with literal names, JSON and command output, so no
 * host or file is needed. The tests follow a result on its way: its extension is taken, listings
 * are filtered against kinds and plugins, a reference is settled for genomics files, and a browse
 * root and a pipeline viewer are chosen. The last test covers how the raw text of a host command
 * becomes those inputs. The tests share no state and can run in any order.
 */
#include "tools/result_select.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/mime.hpp"

using namespace brindlex;
using nlohmann::json;

TEST(ResultSelect, Extensions) {
  // Two-part endings are kept for known compressed formats, so "archive.tar.gz" gives just "gz".
  // The cut is made at the last dot of the whole path, not of the file name: "/data/run.1/README"
  // yields "1/readme", and a name without a dot is returned whole in lower case.
  const std::pair<const char*, const char*> viewer[] = {
      {"Sample.VCF.GZ", "vcf.gz"}, {"reads.fq.gz", "fq.gz"}, {"x.fastq.gz", "fastq.gz"}, {"archive.tar.gz", "gz"},
      {"Makefile", "makefile"},    {"notes.", ""},           {".bashrc", "bashrc"},      {"/data/run.1/README", "1/readme"}};
  for (auto [in, out] : viewer) EXPECT_EQ(viewer_ext(in), out) << in;
  EXPECT_EQ(last_ext("genome.FA"), "fa");
  // Unlike viewer_ext, this one never keeps a two-part ending.
  EXPECT_EQ(last_ext("genome.fa.gz"), "gz");
  EXPECT_EQ(last_ext("/a.b/README"), "b/readme");
  EXPECT_TRUE(is_server_side("x.vcf.gz"));
  EXPECT_TRUE(is_server_side("/r/x.BAM"));
  EXPECT_FALSE(is_server_side("plot.png"));
  EXPECT_FALSE(is_server_side("blob.dat"));
}

TEST(ResultSelect, ListingAndFilter) {
  // The plain form strips the carriage return but keeps blanks, since they may belong to a file
  // name. The trimmed form also loses the line that holds a single space.
  EXPECT_EQ(listing_lines("a \r\n\n b\n"), (std::vector<std::string>{"a ", " b"}));
  EXPECT_EQ(trimmed_listing_lines(" a \r\n\n \n b\n"), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> paths{"a.PNG", "b.tiff", "c.vcf", "d.vcf.gz", "config.yaml", "data.json"};
  // filter_by_kind edits its argument in place, so each case starts from a fresh copy.
  auto images = paths;
  filter_by_kind(images, "Images");
  EXPECT_EQ(images, (std::vector<std::string>{"a.PNG", "b.tiff"}));
  auto genomics = paths;
  filter_by_kind(genomics, "genomics");
  // "d.vcf.gz" does not count as genomics for this filter, although is_server_side accepts that
  // ending.
  EXPECT_EQ(genomics, (std::vector<std::string>{"c.vcf"}));
  auto text = paths;
  filter_by_kind(text, "text");
  EXPECT_EQ(text, (std::vector<std::string>{"config.yaml", "data.json"}));
  auto other = paths;
  filter_by_kind(other, "tables");
  // An unknown kind leaves the list as it was instead of emptying it.
  EXPECT_EQ(other, paths);
  // Files in sub-folders are left out, not reduced to the folder's name, and a trailing slash on
  // the root makes no difference.
  EXPECT_EQ(top_level_names({"/r/out/a.tsv", "/r/out/sub/b.tsv", "/other/c.txt"}, "/r/out/"),
            (std::set<std::string>{"a.tsv"}));
  EXPECT_EQ(top_level_names({"/r/out/a.tsv", "/r/out/sub/b.tsv"}, "/r/out"), (std::set<std::string>{"a.tsv"}));
}

TEST(ResultSelect, PluginCoverage) {
  const std::vector<std::string> exts{"vcf.gz", "tsv"};
  EXPECT_EQ(unviewable_ext("x.vcf.gz", exts), std::nullopt);
  // An empty result means nothing needs reporting. An index such as .bai counts as covered even
  // though no plugin lists it.
  EXPECT_EQ(unviewable_ext("x.bam.bai", exts), std::nullopt);
  EXPECT_EQ(unviewable_ext("report.HTML", exts), "html");
  EXPECT_EQ(unviewable_ext("x.foo.gz", exts), "gz");
  // Endings are sorted and named once, though two .vcf files are given. "vcf" is missing here
  // because a plugin for "vcf.gz" does not cover it.
  EXPECT_EQ(no_plugin_note({"b.vcf", "a.html", "c.vcf", "ok.tsv"}, exts),
            "Skipped files with no viewer plugin: .html, .vcf");
  EXPECT_EQ(no_plugin_note({"ok.tsv"}, exts), std::nullopt);
  EXPECT_TRUE(keep_remote_entry("x.bam.bai", {}));
  EXPECT_TRUE(keep_remote_entry("ref.fa.fai", {}));
  EXPECT_FALSE(keep_remote_entry("x.bam", {}));
  EXPECT_TRUE(keep_remote_entry("x.bam", {"bam"}));
  // Index files are kept without a plugin in remote listings, but not in local ones.
  EXPECT_FALSE(keep_local_entry("x.bai", {}));
  // The number among the extensions is skipped and the rest is put in lower case, so one bad entry
  // does not spoil a manifest.
  json manifest = {{"extensions", {"PNG", 3, "bam"}}};
  std::vector<std::string> out;
  append_plugin_exts(manifest, out);
  EXPECT_EQ(out, (std::vector<std::string>{"png", "bam"}));
}

TEST(ResultSelect, ReferenceSteps) {
  EXPECT_TRUE(is_fasta("genome.fna"));
  EXPECT_TRUE(is_fasta("GENOME.FASTA"));
  EXPECT_FALSE(is_fasta("genome.fa.gz"));
  // The full path is shown only if it is itself in the given list; otherwise the bare file name
  // is.
  EXPECT_EQ(reference_display_name("/ref/hg38.fa", {"/ref/hg38.fa"}), "/ref/hg38.fa");
  EXPECT_EQ(reference_display_name("/ref/hg38.fa", {}), "hg38.fa");
  EXPECT_EQ(cram_names({"/a/x.cram", "/a/y.bam", "/", ".."}), (std::vector<std::string>{"x.cram"}));
  // No answer is different from declining: "none" in any case declines, while the value keeps the
  // user's spelling.
  EXPECT_EQ(reference_value_of(std::nullopt).declined, false);
  EXPECT_TRUE(reference_value_of("None").declined);
  EXPECT_EQ(reference_value_of("NONE").value, "NONE");
  EXPECT_TRUE(is_genome_id("hg38"));
  EXPECT_FALSE(is_genome_id("HG38"));
  // The flag says whether the shown path is a folder. For a file, its parent is used, so
  // "/r/out/x.bam" gives "/r/out/g.fa". The shown folder comes before the name as given, and an
  // absolute path has a single candidate.
  EXPECT_EQ(reference_probe_candidates("refs/genome.fa", "/r/out/", true),
            (std::vector<std::string>{"/r/out/refs/genome.fa", "refs/genome.fa"}));
  EXPECT_EQ(reference_probe_candidates("g.fa", "/r/out/x.bam", false),
            (std::vector<std::string>{"/r/out/g.fa", "g.fa"}));
  EXPECT_EQ(reference_probe_candidates("/abs/g.fa", "/r", true), (std::vector<std::string>{"/abs/g.fa"}));
  // A line without a tab and one whose path has no file name are dropped, while an unreadable size
  // becomes 0, so two of four remain.
  auto probed = probed_files("/a/g.fa\t12\n/a/g.fa.fai\tx\nnotab\n/\t4\n");
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0].name, "g.fa");
  EXPECT_EQ(probed[0].size, 12u);
  EXPECT_EQ(probed[1].size, 0u);
  // The first FASTA file becomes the value suggested for "yes", so the order of the list matters.
  EXPECT_EQ(reference_question({"/d/ref.fa", "b.fa"}, {"x.cram"}),
            "[Reference check] Genomics files detected. The viewer is NOT opened yet.\n\nFASTA file(s) found in the "
            "directory: /d/ref.fa, b.fa\nAsk the user: 'Is [/d/ref.fa, b.fa] the correct reference for your data? "
            "If not, please provide the correct reference file path.'\n- If yes: call show_results again with "
            "reference=\"/d/ref.fa\"\n- If user provides a different path: call show_results again with "
            "reference=<that_path>\n- If user has no reference: call show_results again with "
            "reference=\"none\"\n\nNote: x.cram require a reference and cannot be viewed without one.");
}

TEST(ResultSelect, BrowseRoot) {
  const std::string base = "/w/pipelines_output";
  EXPECT_EQ(browse_root_for(base, true, base), base);
  // Below the output base, the root is the first folder under it, however deep the file lies.
  EXPECT_EQ(browse_root_for(base + "/run1/plots/a.png", false, base), base + "/run1");
  // A parent named "outputs" marks a run folder outside the base too; when nothing follows such a
  // folder, it is the root itself.
  EXPECT_EQ(browse_root_for("/data/proj/outputs/run7/plots", true, base), "/data/proj/outputs/run7");
  EXPECT_EQ(browse_root_for("/data/proj/output", true, base), "/data/proj/output");
  EXPECT_EQ(browse_root_for("/data/x/y.txt", false, base), "/data/x");
  EXPECT_EQ(browse_root_for("y.txt", false, base), std::nullopt);
}

TEST(ResultSelect, PipelineViewers) {
  EXPECT_EQ(pipeline_viewer_of(json{{"plugin_type", "pipeline"}, {"pipeline_match", {{"names", {"x"}}}}}), std::nullopt);
  EXPECT_EQ(pipeline_viewer_of(json{{"name", ""}, {"plugin_type", "pipeline"}, {"pipeline_match", {{"names", {"x"}}}}}),
            std::nullopt);
  EXPECT_EQ(pipeline_viewer_of(json{{"name", "v"}, {"plugin_type", "pipeline"}}), std::nullopt);
  // The stray 5 is not dropped but becomes an empty rule, which puts the top-level pair at index
  // 2.
  auto viewer = pipeline_viewer_of(json::parse(R"({"name":"sortviz","plugin_type":"pipeline","pipeline_match":{
      "names":["Sorting"],"required_files":["summary.tsv"],"rules":[{"names":["meme"]},5]}})"));
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->rules.size(), 3u);  // the rules first, then the top-level pair
  EXPECT_EQ(viewer->rules[0].names, (std::vector<std::string>{"meme"}));
  EXPECT_TRUE(viewer->rules[1].names.empty());
  EXPECT_TRUE(rule_claims(viewer->rules[2], std::string("sorting"), {}));
  // This rule has names only, so with the pipeline unknown the files cannot make it claim the
  // result.
  EXPECT_FALSE(rule_claims(viewer->rules[0], std::nullopt, {"summary.tsv"}));
  EXPECT_TRUE(rule_claims(viewer->rules[2], std::nullopt, {"summary.tsv", "x"}));
  EXPECT_FALSE(rule_claims(viewer->rules[2], std::nullopt, {"other.tsv"}));
  EXPECT_TRUE(manifest_claims_pipeline(json::parse(R"({"plugin_type":"pipeline","pipeline_match":{"rules":[{"names":["RNAseq"]}]}})"),
                                       "rnaseq"));
  EXPECT_FALSE(manifest_claims_pipeline(json::parse(R"({"plugin_type":"file","pipeline_match":{"names":["rnaseq"]}})"),
                                        "rnaseq"));
  // "YES" is not taken as consent; only a clear "true" confirms here.
  EXPECT_EQ(viewer_answer_of("YES"), ViewerAnswer::Undecided);
  EXPECT_EQ(viewer_answer_of("true"), ViewerAnswer::Confirm);
  EXPECT_EQ(viewer_answer_of("No"), ViewerAnswer::Refuse);
}

// The parts of one command as show_results reads them (the reader itself is tested beside it).
TEST(ResultSelect, CommandParts) {
  const std::string b = "BRINDLEX-T-9";

  // A part and its errors join as the two streams of one command do.
  const CommandPart out{"  a\nb\n", 2}, err{"oops", 0}, none{"", 0};
  // Text is trimmed at the outer ends only, and the status is that of the first part: 2 here, but
  // 0 when `none` comes first.
  EXPECT_EQ(part_output(out, err), (RemoteOutput{"a\nb\n\noops", 2}));
  EXPECT_EQ(part_output(out, none), (RemoteOutput{"a\nb", 2}));
  EXPECT_EQ(part_output(none, err), (RemoteOutput{"oops", 0}));
  // Of two JSON objects printed back to back, the last one is kept.
  EXPECT_EQ(part_output(CommandPart{"{\"a\":1}{\"b\":2}", 0}), (RemoteOutput{"{\"b\":2}", 0}));

  // A survey cut short after the kind of a directory still says it is one, without a listing.
  SurveyRequest request;
  request.path = "/r";
  // Just the first part is closed by its marker line. The listing is then present with a failing
  // status, so a caller cannot mistake the cut for an empty folder.
  const Survey cut = read_survey(request, "DIR\n\n" + b + " 0\n", b);
  EXPECT_TRUE(cut.is_dir);
  ASSERT_TRUE(cut.listing);
  EXPECT_NE(cut.listing->exit_status, 0);
  EXPECT_FALSE(cut.marker);
  EXPECT_TRUE(cut.stats.empty());
}
