// The tools' one-pass command texts run as a host with GNU's utilities and one with BusyBox's
// first on PATH run them, each read back by the tool's own reader: both hosts give the answer the
// reader expects.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/base64.hpp"
#include "base/shell_escape.hpp"
#include "support/temp_home.hpp"  // read_file
#include "tools/download_pipeline.hpp"
#include "tools/download_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/remote_ops.hpp"
#include "tools/result_select.hpp"
#include "tools/run_marker.hpp"
#include "tools/utility_hosts.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = hosts.fixture("results");
    put(dir / "calls.vcf", vcf);
    put(dir / "calls.vcf.tbi", "TBI\1\0"s);
    put(dir / "o'brien reads.bam", "BAM\1");
    put(dir / "o'brien reads.bai", "BAI");
    put(dir / "empty.bed", "");
    put(dir / "sub" / "deep.txt", "deep");
    put(dir / ".hidden", "h");
    put(dir / ".snakemake" / "log.txt", "log");
    put(dir / "-x.tsv", "t");
    fs::create_directory_symlink(dir / "sub", dir / "linked dir");
    fs::create_symlink(dir / "calls.vcf", dir / "link.vcf");
  }

  // The hosts, and one with BusyBox's ls, dd, wc, base64, mv, mkdir and rm first on PATH too.
  std::vector<test::UtilityHosts::Host> every_host() const {
    const fs::path links = hosts.fixture("busybox-everything");
    const fs::path busybox = fs::read_symlink(fs::path(hosts.hosts()[1].path.substr(0, hosts.hosts()[1].path.find(':'))) / "head");
    for (const char* name : {"ls", "dd", "wc", "base64", "mv", "mkdir", "rm"})
      if (!fs::exists(links / name)) fs::create_symlink(busybox, links / name);
    auto all = hosts.hosts();
    all.push_back({"busybox-everything", links.string() + ":" + hosts.hosts()[1].path, ""});
    return all;
  }

  test::UtilityHosts hosts;
  fs::path dir;
  const std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1\t.\tA\tG\t9\t.\t.\n";
};

// What show_results learns of its served files and their index candidates in one command:
// links followed, a folder not regular, a missing candidate absent.
TEST_F(HostCommands, ResultSizingFindsSizesTypesAndIndexFiles) {
  struct Want {
    std::string name;
    bool found, regular;
    std::uint64_t size;
  };
  const Want want[] = {{"calls.vcf", true, true, vcf.size()},  {"calls.vcf.tbi", true, true, 5},
                       {"calls.vcf.csi", false, false, 0},     {"o'brien reads.bam", true, true, 4},
                       {"o'brien reads.bai", true, true, 3},   {"o'brien reads.bam.bai", false, false, 0},
                       {"empty.bed", true, true, 0},           {"linked dir", true, false, 0},
                       {"link.vcf", true, true, vcf.size()},   {"-x.tsv", true, true, 1}};
  std::vector<std::string> paths;
  std::string input;
  for (const auto& w : want) {
    paths.push_back((dir / w.name).string());
    input += paths.back() + "\n";
  }
  // Also where tr and xargs are missing (a chroot's BusyBox).
  for (const auto& host : hosts.every_userland()) {
    const RemoteOutput out = hosts.run(host, stat_command(), dir.string(), input);
    const auto stats = read_stats(out.output, paths);
    ASSERT_EQ(stats.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(host.name + " " + want[i].name + "\n" + out.output);
      ASSERT_EQ(stats[i].has_value(), want[i].found);
      if (!stats[i]) continue;
      EXPECT_EQ(stats[i]->regular, want[i].regular);
      if (want[i].regular) EXPECT_EQ(stats[i]->size, want[i].size);
    }
  }
}

// A host without stat (a chroot's BusyBox lacking it, tr, xargs and tail): no size is read as
// 0 bytes. Every path the sizing asks about is unknown, in the survey as in the sizing alone,
// while a host whose find prints sizes still knows those of the listed files.
TEST_F(HostCommands, AHostWithoutStatSizesNothingAsZero) {
  const std::string d = dir.string();
  const fs::path links = hosts.fixture("no-stat");
  test::run_local("for a in $(/usr/bin/busybox --list); do case $a in stat|tr|xargs|tail) ;; *) ln -s /usr/bin/busybox " +
            quote_word(links.string()) + "/\"$a\" ;; esac; done");
  const test::UtilityHosts::Host bare{"no-stat", links.string(), ""};
  ASSERT_NE(hosts.run(bare, "command -v stat", d).exit_status, 0);
  const std::vector<std::string> paths = {d + "/calls.vcf", d + "/gone.vcf"};
  const auto alone = read_stats(hosts.run(bare, stat_command(), d, paths[0] + "\n" + paths[1] + "\n").output, paths);
  for (const auto& stat : alone) {
    ASSERT_TRUE(stat);
    EXPECT_TRUE(stat->unknown);
  }
  SurveyRequest request;
  request.path = d;
  const std::string boundary = "BRINDLEX-TEST-5c6d";
  const Survey survey = read_survey(request, hosts.run(bare, survey_command(request, boundary), d).output, boundary);
  ASSERT_TRUE(survey.is_dir);
  for (const std::string name : {"/o'brien reads.bam", "/o'brien reads.bai", "/calls.vcf"}) {
    ASSERT_TRUE(survey.stats.contains(d + name)) << name;
    ASSERT_TRUE(survey.stats.at(d + name)) << name;
    EXPECT_TRUE(survey.stats.at(d + name)->unknown) << name;
  }
  // GNU's find sizes the listed files, and only the index candidates wanted stat.
  request.find_prints = true;
  const test::UtilityHosts::Host gnu_find{"gnu find, no stat", hosts.fixture("gnu-find") + ":" + links.string(), ""};
  fs::create_symlink("/usr/bin/find", fs::path(hosts.fixture("gnu-find")) / "find");
  const Survey found = read_survey(request, hosts.run(gnu_find, survey_command(request, boundary), d).output, boundary);
  EXPECT_EQ(found.stats.at(d + "/calls.vcf"), (PathStat{true, vcf.size(), false}));
  EXPECT_EQ(found.stats.at(d + "/o'brien reads.bam"), (PathStat{true, 4, false}));
  EXPECT_TRUE(found.stats.at(d + "/o'brien reads.bam.bai")->unknown);
}

TEST_F(HostCommands, ListingsAndProbes) {
  const std::string d = dir.string();
  const std::string fasta = ">c\nACGT\n", fai = "c\t4\t3\t4\t5\n";
  put(dir / "ref.fa", fasta);
  put(dir / "idx" / "ref.fai", fai);
  fs::create_symlink(dir / "idx" / "ref.fai", dir / "ref.fa.fai");
  const fs::path pipe = hosts.fixture("pipe");
  put(pipe / "Snakefile", "rule all:\n");
  put(pipe / "scripts" / "a b.py", "x = 1\n");
  put(pipe / ".git" / "HEAD", "ref: x\n");
  put(pipe / "sub" / ".git" / "config", "[core]\n");
  for (const auto& host : hosts.hosts()) {
    SCOPED_TRACE(host.name);
    // The result listing: every file but hidden ones, Snakemake's state and the sources (links
    // not followed), with the count.
    const ResultListing listed = read_result_listing(hosts.run(host, result_listing_command(quote_word(d)), d).output);
    std::vector<std::string> files = listed.files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{d + "/-x.tsv", d + "/calls.vcf", d + "/calls.vcf.tbi", d + "/empty.bed",
                                               d + "/idx/ref.fai", d + "/o'brien reads.bai", d + "/o'brien reads.bam",
                                               d + "/ref.fa", d + "/sub/deep.txt"}));
    EXPECT_EQ(listed.total, listed.files.size());

    // The reference probe: the FASTA and its index, a link sized by its target.
    const auto probed = probed_files(hosts.run(host, fasta_probe_command(d + "/ref.fa"), d).output);
    ASSERT_EQ(probed.size(), 2u);
    EXPECT_EQ(probed[0].name, "ref.fa");
    EXPECT_EQ(probed[0].size, fasta.size());
    EXPECT_EQ(probed[1].name, "ref.fa.fai");
    EXPECT_EQ(probed[1].size, fai.size());

    // download_results' folder: the regular files directly inside, by name (no links, no folders).
    for (const std::string& folder : {d, d + "/"}) {
      const RemoteOutput top = hosts.run(host, folder_files_command(folder), d);
      ASSERT_EQ(top.exit_status, 0) << top.output;
      std::vector<std::string> names = folder_file_names(top.output);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"-x.tsv", ".hidden", "calls.vcf", "calls.vcf.tbi", "empty.bed",
                                                 "o'brien reads.bai", "o'brien reads.bam", "ref.fa"}));
    }
    const RemoteOutput relative = hosts.run(host, folder_files_command("-x.tsv"), d);
    EXPECT_EQ(folder_file_names(relative.output), std::vector<std::string>{"-x.tsv"});
    const RemoteOutput gone = hosts.run(host, folder_files_command(d + "/gone"), d);
    EXPECT_NE(gone.exit_status, 0);
    EXPECT_NE(gone.output.find("No such file"), std::string::npos) << gone.output;

    // download_pipeline's tree: every file inside it, by its path there, no .git folder's.
    const RemoteOutput tree = hosts.run(host, tree_files_command(pipe.string()), d);
    ASSERT_EQ(tree.exit_status, 0) << tree.output;
    std::vector<std::string> lines = listing_lines(tree_file_list(tree.output, pipe.string()));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Snakefile", "scripts/a b.py"}));
  }
}

// What list_files sent before it listed in one pass: a count of the folder by the shell's glob
// first, ls alone for a small folder. Its answers are what the one pass must give.
std::string counted_list_command(std::string_view path, std::string_view tag) {
  return fmt::format(
      "set -- {0}/* {0}/.*; if [ $# -le 400 ]; then ls -la -- {0}; s=$?; printf '\\n%s 0\\n' {1}; exit $s; fi; "
      "{{ s=$({{ {{ ls -la -- {0} 4>&-; echo $? >&4; }} | {{ dd bs=2097152 count=1 iflag=fullblock 2>/dev/null || "
      "head -c 2097152; if IFS= read -r l; then n=$(wc -l); n=$((n + 1)); else n=0; fi; printf '\\n%s %s\\n' {1} $n; "
      "}} >&3 3>&- 4>&-; }} 4>&1); }} 3>&1; exit $s",
      quote_word(path), quote_word(tag));
}

// list_files' one pass answers as the counted listing did, text for text, on every host: folders
// of 0, 1, 2,000, 2,001 and 100,000 entries (names with blanks and line feeds among them), one
// past the answer's limit by long names, a file, a link, a missing path, a name like an option.
TEST_F(HostCommands, ListingAnswersAsTheCountedListingDid) {
  const std::string d = dir.string();
  put(dir / "st*r [x]" / "inside", "i");
  const fs::path big = hosts.fixture("big");
  // About 200 bytes a line: 2.4 MiB of listing, past the answer's 2 MiB.
  for (int i = 0; i < 12000; ++i) std::ofstream(big / fmt::format("entry-{:06}-{}", i, std::string(150, 'x')));
  std::vector<std::string> paths = {d, d + "/", d + "/st*r [x]", d + "/calls.vcf", d + "/linked dir", "-x.tsv"s,
                                    d + "/gone", big.string()};
  for (const int entries : {0, 1, 2000, 2001, 100000}) {
    const fs::path folder = hosts.fixture(fmt::format("n{}", entries));
    for (int i = 0; i < entries; ++i)
      std::ofstream(folder / (i % 500 == 1 ? fmt::format("line\nfeed {}", i) : fmt::format("e {:06}", i)));
    paths.push_back(folder.string());
  }
  const std::string tag = "brindlex-0123456789abcdef";
  auto hosts_here = every_host();
  for (auto& h : hosts.busybox_only_hosts()) hosts_here.push_back(std::move(h));
  for (const auto& host : hosts_here) {
    for (const std::string& path : paths) {
      // The largest folder on GNU's and BusyBox's ls, dd and wc only (it takes seconds a host).
      if (path.ends_with("/n100000") && host.name != "gnu" && host.name != "busybox-everything") continue;
      SCOPED_TRACE(host.name + " " + path);
      const mcp::ToolResult now = list_answer(path, hosts.run(host, list_command(path, tag), d), tag);
      const mcp::ToolResult before = list_answer(path, hosts.run(host, counted_list_command(path, tag), d), tag);
      EXPECT_EQ(now.is_error, before.is_error);
      EXPECT_TRUE(now.text == before.text) << now.text.substr(0, 300) << "\n---\n" << before.text.substr(0, 300);

      const RemoteOutput ls = hosts.run(host, "ls -la -- " + quote_word(path), d);
      const bool cut = ls.output.size() > 2u * 1024 * 1024;
      if (path.ends_with("/gone")) {
        EXPECT_TRUE(now.is_error);
        EXPECT_THAT(now.text, StartsWith("Cannot list '" + path + "': ls: "));
        EXPECT_THAT(now.text, HasSubstr("No such file or directory"));
      } else if (!cut) {
        EXPECT_FALSE(now.is_error) << now.text;
        EXPECT_TRUE(now.text == ls.output);
      } else {
        // The listing's start up to a line's end, and the number of lines left out.
        std::smatch note;
        ASSERT_TRUE(std::regex_search(now.text, note,
                                      std::regex("\n\n\\((\\d+) more entries not shown: the answer stops at 2 MB\\)$")));
        const std::string shown = now.text.substr(0, static_cast<std::size_t>(note.position(0)));
        ASSERT_GT(shown.size(), 2u * 1024 * 1024 - 1024);
        EXPECT_EQ(ls.output.compare(0, shown.size(), shown), 0);
        EXPECT_EQ(ls.output[shown.size()], '\n');
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n') + 1 + std::stol(note[1].str()),
                  std::count(ls.output.begin(), ls.output.end(), '\n') + 1);
      }
    }
  }
}

// One write attempt's command, the content's bytes on its input: the whole content moved into
// place, or, when its input came short or the move failed, the target as it was and no temporary
// file. Temporary files that earlier writes left in the folder a while ago go; a fresh one (a
// write still running) stays.
TEST_F(HostCommands, WriteCommandMovesOnlyWholeContent) {
  std::string content(70001, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
  const fs::path w = hosts.fixture("w");
  auto userlands = every_host();
  for (auto& h : hosts.busybox_only_hosts()) userlands.push_back(std::move(h));
  auto temporaries = [&] {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(w))
      if (e.path().filename().string().starts_with(kWriteTempPrefix)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    return left;
  };
  for (const auto& host : userlands) {
    SCOPED_TRACE(host.name);
    const std::string target = (w / (host.name + " it's")).string();
    auto attempt = [&](const std::string& path, const std::string& input, const std::string& parent = {}) {
      const std::string tmp = write_temp_path(path);
      EXPECT_EQ(fs::path(tmp).parent_path(), fs::path(path).parent_path());
      EXPECT_EQ(fs::path(tmp).filename().string().size(), kWriteTempPrefix.size() + 6);
      return hosts.run(host, write_file_command(path, tmp, content.size(), parent), w.string(), input);
    };
    put(target, "old");
    const std::string end(kWriteEnd);
    const std::pair<std::string, std::string> short_inputs[] = {
        {"half", content.substr(0, content.size() / 2)}, {"all but one byte", content.substr(1)}, {"none", ""},
        {"half, then the end line", content.substr(0, content.size() / 2) + end}};
    for (const auto& [why, input] : short_inputs) {
      SCOPED_TRACE(why);
      const RemoteOutput out = attempt(target, input);
      EXPECT_EQ(out.exit_status, kWriteStepFailed) << out.output;
      EXPECT_EQ(test::read_file(target), "old");
      EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    EXPECT_THAT(attempt(target, content.substr(0, 8)).output, HasSubstr("only 8 of 70001 bytes arrived"));
    // The content whole, with its end line, cut in it or without it.
    for (const std::string& after : {end, end.substr(0, 5), std::string()}) {
      SCOPED_TRACE(after);
      put(target, "old");
      const RemoteOutput out = attempt(target, content + after);
      ASSERT_EQ(out.exit_status, 0) << out.output;
      EXPECT_TRUE(test::read_file(target) == content);
    }

    // Left-overs: one from two minutes ago, one of now.
    put(w / ".bx-old000", "left");
    put(w / ".bx-fresh0", "running");
    ASSERT_EQ(test::run_local("touch -d '2 minutes ago' " + quote_word((w / ".bx-old000").string())).status, 0);
    const RemoteOutput whole = attempt(target, content);
    ASSERT_EQ(whole.exit_status, 0) << whole.output;
    EXPECT_TRUE(test::read_file(target) == content);
    EXPECT_EQ(temporaries(), std::vector<std::string>{".bx-fresh0"});
    fs::remove(w / ".bx-fresh0");

    const std::string nested = (w / (host.name + "-new") / "deeper" / "f").string();
    ASSERT_EQ(attempt(nested, content, fs::path(nested).parent_path().string()).exit_status, 0);
    EXPECT_TRUE(test::read_file(nested) == content);

    const fs::path folder = w / (host.name + "-folder");
    fs::create_directories(folder / "inside");
    const RemoteOutput onto = attempt(folder.string(), content);
    EXPECT_EQ(onto.exit_status, kMoveStepFailed) << onto.output;
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }

  // Where head stops at the content's end, the end line alone shows it whole: wc is not run.
  const fs::path no_wc = hosts.fixture("no-wc");
  put(no_wc / "wc", "#!/bin/sh\nexit 1\n");
  fs::permissions(no_wc / "wc", fs::perms::owner_all);
  const test::UtilityHosts::Host gnu_no_wc{"gnu, no wc", no_wc.string() + ":" + hosts.hosts()[0].path, ""};
  const std::string target = (w / "counted").string();
  auto write = [&](const std::string& input) {
    return hosts.run(gnu_no_wc, write_file_command(target, write_temp_path(target), content.size()), w.string(), input);
  };
  EXPECT_EQ(write(content).exit_status, kWriteStepFailed);
  ASSERT_EQ(write(content + std::string(kWriteEnd)).exit_status, 0);
  EXPECT_TRUE(test::read_file(target) == content);
}

// show_results' one survey of a folder or a file answers each of its parts as the separate
// command would on the same host: the listing, the run marker, the reference probes, the sizes of
// every path a sizing asks about (a folder with files that need a reference), the deeper search
// (a folder without) and the read of a single file.
TEST_F(HostCommands, SurveyAnswersAsItsSeparateCommandsDo) {
  const std::string d = dir.string();
  put(dir / ".brindlex-run.json", R"({"pipeline":"p1"})");
  put(dir / "ref.fa", ">c\nACGT\n");
  put(dir / "ref.fa.fai", "c\t4\n");
  put(dir / "Up.BAM", "BAM!");
  put(dir / "Up.BAM.bai", "i");
  put(dir / "v.vcf.gz", "gz");
  put(dir / "v.vcf.csi", "csi!");
  put(dir / "tab\there.bam", "t");
  put(dir / "plot.png", "PNG bytes");
  put(dir / "r.bam", "BAM");
  fs::create_symlink(dir / "ref.fa.fai", dir / "r.bam.bai");  // a linked index: not listed, still found
  const std::string bad = d + "/bad\xff.bam";
  put(bad, "x");
  const std::string marker = "cat " + quote_word(run_marker_path(d)) + " 2>/dev/null";
  const std::string plain = hosts.fixture("plain");
  put(fs::path(plain) / "notes.txt", "n");
  put(fs::path(plain) / "a" / "b" / "ref.fa", ">c\n");
  const std::string beds = hosts.fixture("beds");
  put(fs::path(beds) / "peaks.bed", "a\tb");

  // Each host as its find has it: GNU's sizes the listed files itself (and is asked both ways).
  struct Asked {
    test::UtilityHosts::Host host;
    bool find_prints;
  };
  std::vector<Asked> asked_hosts = {{hosts.hosts()[0], true}};
  for (const auto& host : hosts.every_userland()) asked_hosts.push_back({host, false});
  for (const auto& [host, find_prints] : asked_hosts) {
    SCOPED_TRACE(host.name + (find_prints ? " (find -printf)" : ""));
    SurveyRequest request;
    request.path = d;
    request.find_prints = find_prints;
    request.deep_search = true;
    request.dir_probes = reference_probe_candidates("ref.fa", d, true);
    request.file_probes = {d + "/unused.fa"};
    const std::string boundary = "BRINDLEX-TEST-1f2e3d";
    const RemoteOutput out = hosts.run(host, survey_command(request, boundary), d);
    const Survey survey = read_survey(request, out.output, boundary);
    ASSERT_TRUE(survey.is_dir) << out.output;
    ASSERT_TRUE(survey.listing && survey.marker) << out.output;
    EXPECT_FALSE(survey.deep);
    EXPECT_EQ(*survey.listing, hosts.run(host, result_listing_command(quote_word(d)), d));
    EXPECT_EQ(*survey.marker, hosts.run(host, marker, d));
    EXPECT_EQ(run_marker_pipeline_of(survey.marker->output), "p1");
    ASSERT_EQ(survey.probes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(survey.probes[i]);
      EXPECT_EQ(*survey.probes[i], hosts.run(host, fasta_probe_command(request.dir_probes[i]), d));
    }
    EXPECT_EQ(probed_files(survey.probes[0]->output).size(), 2u);

    // Every path a sizing of the listed files asks about, known as stat says, but the one whose
    // name is no UTF-8: that one has to be asked again.
    std::vector<std::string> files = read_result_listing(survey.listing->output).files;
    std::vector<std::string> asked;
    for (const auto& p : sizing_paths(files, true)) asked.push_back(p.path);
    std::string input;
    for (const auto& p : asked) input += p + "\n";
    const auto expected = read_stats(hosts.run(host, stat_command(), d, input).output, asked);
    std::size_t untold = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(asked[i]);
      const auto known = survey.stats.find(asked[i]);
      if (asked[i].find("\xEF\xBF\xBD") != std::string::npos) {
        EXPECT_EQ(known, survey.stats.end());
        ++untold;
        continue;
      }
      ASSERT_NE(known, survey.stats.end());
      ASSERT_EQ(known->second.has_value(), expected[i].has_value());
      if (known->second) EXPECT_EQ(known->second->size, expected[i]->size);
      if (known->second) EXPECT_EQ(known->second->regular, expected[i]->regular);
    }
    EXPECT_GT(untold, 0u);
    for (const std::string found : {"/Up.BAM.bai", "/v.vcf.csi", "/r.bam.bai", "/tab\there.bam"})
      EXPECT_TRUE(survey.stats.at(d + found)) << found;

    // A folder without such files: the deeper search, and sizes only when asked for always.
    SurveyRequest browse;
    browse.path = plain;
    browse.find_prints = find_prints;
    browse.deep_search = true;
    const Survey browsed = read_survey(browse, hosts.run(host, survey_command(browse, boundary), d).output, boundary);
    ASSERT_TRUE(browsed.is_dir && browsed.deep && browsed.marker);
    // No marker there: answered as cat fails.
    EXPECT_EQ(*browsed.marker, hosts.run(host, "cat " + quote_word(run_marker_path(plain)) + " 2>/dev/null", d));
    EXPECT_EQ(*browsed.deep, hosts.run(host, deep_genomics_command(plain), d));
    EXPECT_EQ(trimmed_listing_lines(browsed.deep->output), std::vector<std::string>{plain + "/a/b/ref.fa"});
    EXPECT_TRUE(browsed.stats.empty());
    browse.sizes_always = true;
    const Survey sized = read_survey(browse, hosts.run(host, survey_command(browse, boundary), d).output, boundary);
    EXPECT_EQ(sized.stats.at(plain + "/notes.txt")->size, 1u);
    EXPECT_EQ(sized.stats.at(plain + "/a/b/ref.fa.fai"), std::nullopt);
    // Nothing there has an index kind: the sizes are the listing's own.
    browse.path = beds;
    const Survey beds_sized = read_survey(browse, hosts.run(host, survey_command(browse, boundary), d).output, boundary);
    EXPECT_EQ(beds_sized.stats, (std::map<std::string, std::optional<PathStat>>{{beds + "/peaks.bed", PathStat{true, 3}}}));

    // A single file: its kind, its size and index candidates, and its read.
    SurveyRequest single;
    single.path = d + "/plot.png";
    single.find_prints = find_prints;
    single.file_sizes = true;
    single.read_file = true;
    single.file_probes = reference_probe_candidates("ref.fa", single.path, false);
    const Survey file = read_survey(single, hosts.run(host, survey_command(single, boundary), d).output, boundary);
    EXPECT_FALSE(file.is_dir);
    ASSERT_TRUE(file.is_file);
    ASSERT_TRUE(file.read);
    EXPECT_EQ(*file.read, hosts.run(host, read_file_command(single.path), d));
    EXPECT_EQ(file.stats.at(single.path)->size, 9u);
    ASSERT_EQ(file.probes.size(), 2u);
    EXPECT_EQ(*file.probes[0], hosts.run(host, fasta_probe_command(single.file_probes[0]), d));

    single.path = d + "/nothing";
    const Survey none = read_survey(single, hosts.run(host, survey_command(single, boundary), d).output, boundary);
    EXPECT_FALSE(none.is_dir || none.is_file);
  }
}

// Relative names that begin with "-", run from the folder they lie in: each reaches its utility as
// a name on every userland, the survey names them as the caller did, and nothing else changes.
TEST_F(HostCommands, OptionLikeRelativeNamesStayNames) {
  const fs::path login = hosts.fixture("login");
  put(login / "keep.txt", "keep");
  put(login / "-delete" / "a.txt", "A");
  put(login / "-delete" / "r.bam", "BAM");
  put(login / "-delete" / "r.bam.bai", "BAI");
  put(login / "-delete" / "b ./-delete", "B");
  put(login / "-n", "n-file");
  put(login / "-rf", "rf");
  put(login / "-it's.fa", ">c\n");
  const std::string d = login.string();
  auto tree = [&] {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(login))
      entries.push_back(fs::relative(e.path(), login).string() + (e.is_regular_file() ? "=" + test::read_file(e.path()) : ""));
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto before = tree();
  const std::string boundary = "BRINDLEX-TEST-7e8f";
  std::vector<std::pair<test::UtilityHosts::Host, bool>> asked = {{hosts.hosts()[0], true}};
  for (const auto& host : hosts.every_userland()) asked.emplace_back(host, false);
  for (const auto& [host, find_prints] : asked) {
    SCOPED_TRACE(host.name + (find_prints ? " (find -printf)" : ""));
    SurveyRequest folder;
    folder.path = "-delete";
    folder.find_prints = find_prints;
    folder.deep_search = true;
    const Survey listed = read_survey(folder, hosts.run(host, survey_command(folder, boundary), d).output, boundary);
    ASSERT_TRUE(listed.is_dir && listed.listing);
    std::vector<std::string> files = read_result_listing(listed.listing->output).files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"-delete/a.txt", "-delete/b ./-delete", "-delete/r.bam", "-delete/r.bam.bai"}));
    EXPECT_EQ(listed.stats.at("-delete/r.bam"), (PathStat{true, 3}));
    EXPECT_EQ(listed.stats.at("-delete/r.bam.bai"), (PathStat{true, 3}));

    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"-n", "n-file"}, {"-rf", "rf"}}) {
      SurveyRequest file;
      file.path = name;
      file.find_prints = find_prints;
      file.file_sizes = file.read_file = true;
      const Survey one = read_survey(file, hosts.run(host, survey_command(file, boundary), d).output, boundary);
      ASSERT_TRUE(one.is_file && one.read) << name;
      EXPECT_EQ(base64_decode(trim_unicode_space(one.read->output)).value_or("?"), bytes) << name;
      EXPECT_EQ(one.stats.at(name), (PathStat{true, bytes.size()})) << name;
    }

    // A failed read names the file as the caller did; stat sizes what it is handed on its input.
    const std::vector<std::string> reads = {"-n", "-gone"};
    const auto read = read_files_output(reads, hosts.run(host, read_files_command(reads, boundary), d).output, boundary);
    ASSERT_TRUE(read[0] && read[1]);
    EXPECT_EQ(read[0]->exit_status, 0);
    EXPECT_NE(read[1]->exit_status, 0);
    EXPECT_THAT(read[1]->output, HasSubstr("-gone"));
    EXPECT_THAT(read[1]->output, Not(HasSubstr("./-gone")));
    const std::vector<std::string> sized = {"-rf", "-delete/a.txt", "-gone"};
    const auto stats = read_stats(hosts.run(host, stat_command(), d, stat_input(sized)).output, sized);
    EXPECT_EQ(stats, (std::vector<std::optional<PathStat>>{PathStat{true, 2}, PathStat{true, 1}, std::nullopt}));

    const auto probed = probed_files(hosts.run(host, fasta_probe_command("-it's.fa"), d).output);
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].path, "-it's.fa");
    EXPECT_EQ(probed[0].size, 3u);
    EXPECT_EQ(tree(), before);
  }
}

// Reads of several files in one command: each as its own read_file_command answers, a failed
// one with its error text and status.
TEST_F(HostCommands, ReadsInOneCommandAnswerEachAsAlone) {
  const std::string d = dir.string();
  const std::vector<std::string> paths = {d + "/calls.vcf", d + "/gone.png", d + "/empty.bed",
                                          d + "/o'brien reads.bam"};
  for (const auto& host : hosts.hosts()) {
    SCOPED_TRACE(host.name);
    const std::string boundary = "BRINDLEX-TEST-4a5b";
    const RemoteOutput out = hosts.run(host, read_files_command(paths, boundary), d);
    const auto reads = read_files_output(paths, out.output, boundary);
    ASSERT_EQ(reads.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      ASSERT_TRUE(reads[i]);
      EXPECT_EQ(*reads[i], hosts.run(host, read_file_command(paths[i]), d));
    }
    EXPECT_NE(reads[1]->exit_status, 0);
    EXPECT_FALSE(reads[1]->output.empty());
  }
}

}  // namespace
}  // namespace brindlex
