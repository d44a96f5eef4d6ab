// The authoring pieces that need no host: templates and guide, the source-file rule, the
// consistency checks and the review report.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/run_to_end.hpp"
#include "core/config.hpp"
#include "support/source_path.hpp"
#include "support/temp_home.hpp"
#include "tools/authoring_review.hpp"
#include "tools/authoring_tools.hpp"
#include "tools/tool_set.hpp"
#include "tools/tool_outcome.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;

// Binary mode keeps the bytes as they are, so comparisons with it are exact. A file that cannot be
// opened gives an empty string, which then shows up as a mismatch with the real answer.
std::string golden(const std::string& name) {
  const auto dir = test::source_path("tests/tools/golden");
  std::ifstream in(dir / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the task to its end through outcome_of and returns its text, checking on the way that the
// error flag is the expected one.
std::string answer_of(ToolSet::Outcome task, bool expect_error = false) {
  auto outcome = test::outcome_of(std::move(task));
  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->is_error, expect_error);
  return outcome ? outcome->text : std::string();
}

// Counts line feeds, not lines: "a\nb" gives 1, "a\nb\n" gives 2.
std::size_t line_count(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(AuthoringTemplates, AnswerIsTheGoldenTextAndStableWithoutSettings) {
  // Declared before the server, so the temporary HOME is in place when the server is made and
  // outlives it.
  test::TempHome home;  // no settings file, no host, no GitHub
  ToolSet server{AppConfig{}};
  const std::string first = answer_of(get_templates(server));
  EXPECT_EQ(first, golden("get_templates.txt"));
  // A second call on the same server must give the same bytes, so the first one may not leave
  // anything behind that changes the answer.
  EXPECT_EQ(answer_of(get_templates(server)), first);

  // The four templates, cut out of the answer, have their fixed sizes and line counts.
  const std::vector<std::string> headers = {"=== Snakefile Template ===\n", "=== Dockerfile Template ===\n",
                                            "=== config.yaml Template ===\n",
                                            "=== ro-crate-metadata.json Template ===\n"};
  // Each pair is the size in bytes and the number of line feeds, in the order of `headers`. An
  // edit to a template has to be matched here as well as in the golden file.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{752, 32}, {966, 31}, {298, 13}, {2137, 82}};
  // The first template has no text before it, unlike the others, which are found by the blank line
  // ahead of their header.
  ASSERT_TRUE(first.starts_with(headers[0]));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto start = first.find(headers[i]);
    ASSERT_NE(start, std::string::npos);
    start += headers[i].size();
    // The two line feeds found here separate the templates and are not part of the body. Since the
    // body must still end in a line feed of its own, three stand in a row before the next header.
    // The last template runs to the end of the answer.
    auto end = i + 1 < headers.size() ? first.find("\n\n" + headers[i + 1]) : first.size();
    std::string_view body = std::string_view(first).substr(start, end - start);
    EXPECT_EQ(body.size(), sizes[i].first) << headers[i];
    EXPECT_EQ(line_count(body), sizes[i].second) << headers[i];
    EXPECT_TRUE(body.ends_with("\n"));
  }

  // The RO-Crate template's first creator is the "#author" node, with an empty name.
  auto crate = nlohmann::json::parse(first.substr(first.find(headers[3]) + headers[3].size()));
  // The metadata is a flat list of nodes that refer to each other by "@id", so following a
  // reference means searching the list again.
  const auto& graph = crate.at("@graph");
  auto node = [&](const std::string& id) {
    for (const auto& n : graph)
      if (n.at("@id") == id) return n;
    // An unknown id gives a null value. The at() calls below throw on null, so a missing node
    // fails the test instead of passing unnoticed.
    return nlohmann::json();
  };
  EXPECT_EQ(node("./").at("creator").at(0).at("@id"), "#author");
  // The name has to be present and empty: validate_pipeline fills an empty author name from the
  // GitHub login, and a placeholder text here would pass as a real author.
  EXPECT_EQ(node("#author").at("name"), "");
  EXPECT_EQ(node("./").at("programmingLanguage").at("@id"), "#snakemake");
}

TEST(AuthoringTemplates, GuideHasItsTitleSectionsAndFixedTexts) {
  test::TempHome home;
  ToolSet server{AppConfig{}};
  const std::string guide = answer_of(get_generation_guide(server));
  // As with the templates, asking twice must not change the text.
  EXPECT_EQ(answer_of(get_generation_guide(server)), guide);
  ASSERT_TRUE(guide.starts_with("# Brindlex Pipeline Generation Guide\n"));
  EXPECT_TRUE(guide.ends_with("\n"));

  // The complete list in order. Because whole vectors are compared, a section that is added,
  // dropped, renamed or moved fails the test, and so does a change in a title's punctuation.
  const std::vector<std::string> sections = {
      "Pipeline Structure",
      "Clarify Before Generating (ask first — do NOT guess)",
      "Config Variables: default value vs blank (ask)",
      "Review After Generating (MANDATORY)",
      "Snakefile Rules",
      "Dockerfile Rules",
      "config.yaml Rules",
      "Pipeline Naming",
      "Author (use GitHub login as default; do NOT prompt)",
      "License Selection (ASK USER before generating ro-crate-metadata.json)",
      "ro-crate-metadata.json (RO-Crate Format)",
      "README.md Content",
      "Path Convention",
      "Nextflow / nf-core / Docker-in-Docker Support",
      "Upload Rules",
      "Safety Rules"};
  // Only second-level headings are collected. The title has one '#' and a "### " line has a third
  // '#' where the space is expected, so neither matches; substr(3) then drops the marker.
  std::vector<std::string> found;
  std::istringstream lines(guide);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("## ")) found.push_back(line.substr(3));
  EXPECT_EQ(found, sections);

  // Each fragment may stand anywhere in the guide, so this pins wording but not order. A fragment
  // has to match byte for byte, dashes and backticks included.
  for (const char* fragment : {
           "Every pipeline is a directory with 5 required files:",
           "Batch every question into one message to minimize back-and-forth.",
           "ALL tunable parameters go in config.yaml — never hardcode them in the Snakefile.",
           "all-defaults / all-blank / per-variable", "Re-run review_pipeline after any edit.",
           "never rely on a remembered earlier approval.", "condaforge/miniforge3:latest", "snakemake-minimal",
           "RUN ln -sf /opt/conda/bin/bash /usr/bin/bash && ln -sf /opt/conda/bin/bash /bin/sh", "bwa=0.7.18",
           "uv pip install --system", "RUN pip install uv", "conda clean -afy", "WORKDIR /pipeline",
           "This name will be displayed on the Brindlex registry when published.",
           "1. MIT — recommended default. The most permissive and widely-used license; pick",
           "this if you are unsure or unfamiliar with software licensing.",
           "2. BSD-3-Clause — permissive, similar to MIT with a no-endorsement clause.",
           "3. Apache-2.0 — permissive with an explicit patent grant.",
           "4. GPL-3.0 — copyleft; downstream forks must also be GPL-licensed.", "<SPDX_ID>",
           "This pipeline uses external containers (e.g., nf-core images) that are not inspected by Brindlex.",
           "Running it requires mounting the host Docker socket. Proceed with build and execution?",
           "nextflow run nf-core/rnaseq -profile docker", "--input $HOST_INPUT_DIR/samplesheet.csv",
           "--outdir $HOST_OUTPUT_DIR/nfcore", "-w $HOST_OUTPUT_DIR/.nextflow/work",
           "1. Pipelines use Snakemake format. Nextflow is allowed only inside Snakefile rules via `nextflow run`.",
           "2. Every pipeline must have a Dockerfile.",
           "3. NEVER modify or delete user input data. Mount as read-only (:ro).",
           "4. NEVER run destructive commands on user-provided paths.",
           "5. NEVER hardcode absolute host paths in pipeline files.",
           "6. NEVER use `docker run` or `docker pull` directly inside Snakefile rules."})
    EXPECT_THAT(guide, HasSubstr(fragment));
  // Nextflow comes pinned from bioconda; nothing is fetched and run at build time.
  EXPECT_THAT(guide, HasSubstr("nextflow=24.10.4"));
  // The two halves of a download piped into a shell are refused separately, so either one alone is
  // enough to fail.
  EXPECT_THAT(guide, ::testing::Not(HasSubstr("curl -s")));
  EXPECT_THAT(guide, ::testing::Not(HasSubstr("| bash")));
  // The tools the guide sends the assistant to, each named as code.
  for (const char* tool : {"validate_pipeline", "review_pipeline", "build_image", "execute_pipeline",
                           "get_workspace_info", "configure_input", "upload_pipeline"})
    EXPECT_THAT(guide, HasSubstr(fmt::format("`{}`", tool))) << tool;
}

// The decision is made from the path alone; none of these files exists.
TEST(ReviewTargets, SourceFilesAndRunnableFilesAreReviewed) {
  struct Case {
    const char* path;
    bool target;
  };
  // The near misses show where the rule ends. "scripts/PLOT.PY" is accepted, so the extension's
  // case does not matter. "Dockerfile.gpu" is accepted but "mydockerfile" is not, so a suffix
  // after the name is fine and a prefix before it is not. "nextflow.config" counts while "env.cfg"
  // does not. Names in subdirectories count too, as "docker/Containerfile" shows.
  const Case cases[] = {
      {"Makefile", true},           {"Snakefile", true},          {"Dockerfile", true},
      {"README.md", true},          {"config.yaml", true},        {"ro-crate-metadata.json", true},
      {"scripts/plot.R", true},     {"scripts/PLOT.PY", true},    {"rules/align.smk", true},
      {"main.nf", true},            {"nextflow.config", true},    {"Dockerfile.gpu", true},
      {"docker/Containerfile", true}, {"wf.wdl", true},           {"tool.cwl", true},
      {"run.sh", true},             {"data/sample.fastq.gz", false}, {"env.cfg", false},
      {"reads.bam", false},         {"notes.docx", false},        {"mydockerfile", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_code_review_target(c.path), c.target) << c.path;
}

// Goes through make_shown_file, so test files get their kept length and truncation flag the same
// way as the ones in the report tests.
ShownFile shown(std::string name, std::string text) { return make_shown_file(std::move(name), std::move(text)); }

// Has a `rule all` and refers only to `samples`, which kGoodConfig defines, so the pair gives no
// findings. A case that replaces one of the two must keep them matching or expect the finding.
const std::string kGoodSnakefile = "configfile: \"config.yaml\"\nrule all:\n    input: config[\"samples\"]\n";
// `samples:` has nothing after its colon, but the list item below it counts as its value.
const std::string kGoodConfig = "# Required: samples\nsamples:\n  - a\nthreads: 4\n";

// Starts from the five required files without findings and puts `extra` on top, so a case spells
// out only what it changes. A file with a known name takes the place of the old one; others go to
// the end.
std::vector<ShownFile> complete_with(std::vector<ShownFile> extra) {
  std::vector<ShownFile> files = {shown("Dockerfile", "FROM x\n"), shown("README.md", "# r\n"),
                                  shown("Snakefile", kGoodSnakefile), shown("config.yaml", kGoodConfig),
                                  shown("ro-crate-metadata.json", "{}")};
  for (auto& e : extra) {
    // Names are compared exactly, so "snakefile" would be added beside "Snakefile" and not replace
    // it.
    auto same = std::find_if(files.begin(), files.end(), [&](const ShownFile& f) { return f.name == e.name; });
    if (same != files.end()) *same = std::move(e);
    else files.push_back(std::move(e));
  }
  return files;
}

// Gives one line for each finding, such as "note Dockerfile:2 text", and leaves out the colon and
// number when the finding has no line. No findings give an empty string.
std::string render(const std::vector<ReviewFinding>& findings) {
  std::string out;
  for (const auto& f : findings)
    out += f.kind + " " + f.file + (f.line ? ":" + std::to_string(*f.line) : "") + " " + f.message + "\n";
  return out;
}

// The findings are compared as one text, so their order is checked along with their kind, file,
// line and message.
TEST(ReviewChecks, Table) {
  struct Case {
    const char* what;
    std::vector<ShownFile> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"complete pipeline", complete_with({}), ""},
      {"lower-case snakefile satisfies the required file and is the one checked",
       [] {
         // Index 2 is "Snakefile" in complete_with's list, so only the lower-case file is left.
         // The findings still call it "Snakefile", and quote the key with double quotes although
         // the source has single ones.
         auto f = complete_with({});
         f.erase(f.begin() + 2);
         f.push_back(shown("snakefile", "rule x:\n  shell: config['missing']\n"));
         return f;
       }(),
       "issue Snakefile No `rule all` found — Snakemake needs a target rule defining final outputs.\n"
       "issue Snakefile:2 References config[\"missing\"] but config.yaml has no `missing` key.\n"},
      {"rules/Snakefile alone: required issue, checks 2 and 4 idle, host paths still scanned",
       {shown("rules/Snakefile", "x = config['nope']\ny = '/home/u/x'\n")},
       "issue Snakefile Required file 'Snakefile' is missing.\n"
       "issue Dockerfile Required file 'Dockerfile' is missing.\n"
       "issue config.yaml Required file 'config.yaml' is missing.\n"
       "issue ro-crate-metadata.json Required file 'ro-crate-metadata.json' is missing.\n"
       "issue README.md Required file 'README.md' is missing.\n"
       "note rules/Snakefile:2 Hardcoded host path starting `/home/` — pipelines should use /input, /output, "
       "/pipeline mount points.\n"},
      {"blank values: block openers, comments before the next key, the last line",
       complete_with({shown("config.yaml",
                            "samples:\n  - sample1\nreference:\n# comment\nthreads: 4\nnested:\n  inner: ''\n"
                            "  sibling: 1\nq: \"\"\nt: ~\nn: null\nN: Null\nx: x  # inline\ny: #no space\nlast:")}),
       "to-fill config.yaml:3 `reference` has no value — the user must fill this before running.\n"
       "to-fill config.yaml:7 `inner` has no value — the user must fill this before running.\n"
       "to-fill config.yaml:9 `q` has no value — the user must fill this before running.\n"
       "to-fill config.yaml:10 `t` has no value — the user must fill this before running.\n"
       "to-fill config.yaml:11 `n` has no value — the user must fill this before running.\n"
       "to-fill config.yaml:15 `last` has no value — the user must fill this before running.\n"},
      {"config references: present, missing via get, missing twice on a line",
       complete_with({shown("Snakefile",
                            "rule all:\n  input: config[\"samples\"]\n  threads: config.get('threads', 4)\n"
                            "  x: config['ref'] + config[\"ref\"]\n  y: config[unquoted]\n")}),
       "issue Snakefile:4 References config[\"ref\"] but config.yaml has no `ref` key.\n"
       "issue Snakefile:4 References config[\"ref\"] but config.yaml has no `ref` key.\n"},
      {"host paths: copy from /home, comment, /data/home, /Users at the start, Dockerfile.gpu and .smk",
       complete_with({shown("Dockerfile", "FROM x\nCOPY /home/me/a /a\n# /root/x\nRUN ls /data/home/x\n"),
                      shown("Dockerfile.gpu", "/Users/me/x\n"), shown("rules/a.smk", "  shell: 'cat /root/.x'\n"),
                      shown("notes.txt", "/home/me/x\n")}),
       "note Dockerfile:2 Hardcoded host path starting `/home/` — pipelines should use /input, /output, "
       "/pipeline mount points.\n"
       "note Dockerfile.gpu:1 Hardcoded host path starting `/Users/` — pipelines should use /input, /output, "
       "/pipeline mount points.\n"
       "note rules/a.smk:1 Hardcoded host path starting `/root/` — pipelines should use /input, /output, "
       "/pipeline mount points.\n"},
      {"only the kept text is checked",
       complete_with({shown("Snakefile", std::string(40'000, '#') + "\nrule all:\n")}),
       "issue Snakefile No `rule all` found — Snakemake needs a target rule defining final outputs.\n"},
  };
  // The row's title is printed on failure. In the host path rows "/data/home/x" is no match, since
  // "/home/" is not where that path starts, and neither the comment line nor notes.txt is
  // reported. In the last row `rule all:` begins past the 40,000 bytes that are kept, so the check
  // cannot see it.
  for (const auto& c : cases) EXPECT_EQ(render(run_review_checks(c.files)), c.expected) << c.what;
}

TEST(ReviewReport, KeptLengthNeverCutsACharacter) {
  // The limit is inclusive: exactly 40,000 bytes are kept whole and not marked as truncated.
  auto exact = make_shown_file("a", std::string(40'000, 'x'));
  EXPECT_EQ(exact.kept, 40'000u);
  EXPECT_FALSE(exact.truncated);
  // One byte more is enough to set the flag, and the kept length stays at the limit.
  auto over = make_shown_file("a", std::string(40'001, 'x'));
  EXPECT_EQ(over.kept, 40'000u);
  EXPECT_TRUE(over.truncated);
  // "é" (two bytes) straddling byte 40,000 is left out whole.
  auto split = make_shown_file("a", std::string(39'999, 'x') + "é" + "yy");
  // The bytes of "é" are at offsets 39,999 and 40,000. A cut at 40,000 would keep the first and
  // lose the second, so the kept length steps back to 39,999.
  EXPECT_EQ(split.kept, 39'999u);
  EXPECT_TRUE(split.truncated);
}

TEST(ReviewReport, HeaderNotesLineNumbersAndTruncation) {
  // The lists are the shown files, the ones that could not be shown and the ones that are not
  // source code. The first line ends in "\r\n" to check that no carriage return reaches the
  // report.
  ReviewInput one{"/p", {make_shown_file("Snakefile", "rule all:\r\n    input: []\n")}, {}, {}};
  const std::string r1 = build_review_report(one);
  EXPECT_TRUE(r1.starts_with("PIPELINE REVIEW — /p (1 file)\n\n"));
  // Line numbers are right-aligned to four columns with two spaces after them, so the source's own
  // indentation follows unchanged. With both other lists empty, only the file and the instructions
  // are expected here.
  EXPECT_THAT(r1, HasSubstr("\n----- Snakefile -----\n   1  rule all:\n   2      input: []\n\n=== INSTRUCTIONS FOR AI ===\n"));

  std::string big;
  // Goes past 9,999 lines to show what happens when a number no longer fits four columns. At two
  // bytes a line this is 20,002 bytes, well under the size limit, so nothing is cut.
  for (int i = 1; i <= 10'001; ++i) big += "l\n";
  ReviewInput two{"/p",
                  {make_shown_file("a.py", big), make_shown_file("b.py", std::string(40'001, 'z'))},
                  {"c.py"},
                  {"data.bam", "x.fastq.gz"}};
  const std::string r2 = build_review_report(two);
  // Only the shown files are counted: two, although three more are named in the notes.
  EXPECT_TRUE(r2.starts_with("PIPELINE REVIEW — /p (2 files)\n\n"));
  EXPECT_THAT(r2, HasSubstr("NOTE: 1 file(s) not shown (unreadable or size cap reached): c.py\n\n"));
  EXPECT_THAT(r2, HasSubstr("NOTE: 2 file(s) not reviewed (not source code): data.bam, x.fastq.gz\n\n"));
  EXPECT_THAT(r2, HasSubstr("\n9999  l\n10000  l\n10001  l\n"));
  // b.py is one byte over the limit: 40,000 of its 40,001 characters appear, then the marker on a
  // line of its own.
  EXPECT_THAT(r2, HasSubstr(std::string(40'000, 'z') + "\n... [truncated — file exceeds the per-file size cap] ...\n"));
  // The report closes with the same sentence the guide test looks for, so a change of wording has
  // to be made in both.
  EXPECT_TRUE(r2.ends_with("never rely on a remembered earlier approval."));

  // With nothing to show there is still a header, and zero takes the plural.
  ReviewInput none{"/p", {}, {"Snakefile"}, {}};
  EXPECT_TRUE(build_review_report(none).starts_with("PIPELINE REVIEW — /p (0 files)\n\n"));
}

}  // namespace
}  // namespace brindlex
