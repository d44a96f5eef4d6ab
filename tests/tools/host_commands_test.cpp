// The tools' one-pass command texts run as a host with GNU's utilities and one with BusyBox's
// first on PATH run them, each read back by the tool's own reader: both hosts give the answer the
// reader expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/shell_escape.hpp"
#include "tools/download_pipeline.hpp"
#include "tools/download_tools.hpp"
#include "tools/result_select.hpp"
#include "tools/utility_hosts.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;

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
  for (const auto& host : hosts.hosts()) {
    const RemoteOutput out = hosts.run(host, std::string(kStatCommand), dir.string(), input);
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

}  // namespace
}  // namespace brindlex
