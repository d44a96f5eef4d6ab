/*
 * Pins the extension lookups as tables: the MIME type of an extension, the index files that may
 * lie beside a data file, and the extension a viewer is chosen by. The first two take a bare
 * extension and compare it exactly, while viewer_ext takes a whole name or path and lower-cases
 * what it finds.
 */
#include "http/mime.hpp"

#include <gtest/gtest.h>

#include "support/golden_table.hpp"

namespace brindlex {
namespace {

TEST(MimeForExt, Table) {
  const auto table = test::golden_table("mime_types");
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(table.empty());
  for (const auto& [ext, mime] : table.items()) EXPECT_EQ(mime_for_ext(ext), mime.get<std::string>()) << ext;
  // exact comparison: no case folding, no compound extensions
  for (const char* ext : {"PNG", "vcf.gz", "bam", ""}) EXPECT_EQ(mime_for_ext(ext), "application/octet-stream") << ext;
}

TEST(SidecarIndexExts, Table) {
  using V = std::vector<std::string>;
  // The whole string is looked up, not its last part: "gz" has indexes, yet "fasta.gz" has none.
  std::pair<const char*, V> cases[] = {
      {"bam", {"bai", "csi"}},     {"cram", {"crai"}},          {"fa", {"fai"}},
      {"fna", {"fai"}},            {"fasta", {"fai"}},          {"gz", {"tbi", "csi"}},
      {"bgz", {"tbi", "csi"}},     {"vcf.gz", {"tbi", "csi"}},  {"bed.gz", {"tbi", "csi"}},
      {"gff.gz", {"tbi", "csi"}},  {"gtf.gz", {"tbi", "csi"}},  {"gff3.gz", {"tbi", "csi"}},
      {"BAM", {}},                 {"vcf", {}},                 {"fasta.gz", {}},
      {"", {}},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(sidecar_index_exts(ext), want) << ext;
}

TEST(IndexExts, OneListForEveryUser) {
  // The order counts in this comparison, and "idx" is listed although no sidecar row above yields
  // it.
  EXPECT_EQ(index_exts(), (std::vector<std::string>{"bai", "crai", "fai", "tbi", "csi", "idx"}));
  for (const auto& ext : index_exts()) EXPECT_TRUE(is_index_ext(ext)) << ext;
  for (const char* ext : {"BAI", "bam", "gz", ""}) EXPECT_FALSE(is_index_ext(ext)) << ext;
}

TEST(ViewerExt, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"calls.vcf.gz", "vcf.gz"},
      {"/data/run/Calls.VCF.GZ", "vcf.gz"},
      {"a.gff3.gz", "gff3.gz"},
      {"reads.fq.gz", "fq.gz"},
      {"x.fasta.gz", "fasta.gz"},
      {"x.log.gz", "log.gz"},
      {"archive.tar.gz", "gz"},  // not a compound extension
      {"vcf.gz", "gz"},          // the compound must follow a "."
      {"report.HTML", "html"},
      {"dir.v2/README", "v2/readme"},  // the part after the last "." whatever it holds
      {"Makefile", "makefile"},
      {"name.", ""},
      {"", ""},
      {"ÄRGER.ÖL", "öl"},  // non-ASCII letters are lower-cased too
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(viewer_ext(name), want) << name;
  // Without a dot the whole name is the answer, lower-cased.
  EXPECT_EQ(viewer_ext("ÄRGER"), "ärger");
}

}  // namespace
}  // namespace brindlex
