/*
 * Checks three lookups keyed on file extensions. mime_for_ext and sidecar_index_exts take an
 * extension and compare it exactly as given, while viewer_ext takes a whole name or path and
 * returns a lower-cased extension. Each test walks a table and prints the input of a failing row,
 * so a new mapping needs just a new row.
 */
#include "core/mime.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(MimeForExt, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"r", "text/plain"},       {"md", "text/plain"},        {"sh", "text/plain"},
      {"py", "text/plain"},      {"nf", "text/plain"},        {"fq", "text/plain"},
      {"fa", "text/plain"},      {"txt", "text/plain"},       {"log", "text/plain"},
      {"smk", "text/plain"},     {"cfg", "text/plain"},       {"ini", "text/plain"},
      {"toml", "text/plain"},    {"fastq", "text/plain"},     {"fasta", "text/plain"},
      {"png", "image/png"},      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},      {"svg", "image/svg+xml"},    {"bmp", "image/bmp"},
      {"tif", "image/tiff"},     {"tiff", "image/tiff"},      {"webp", "image/webp"},
      {"pdf", "application/pdf"}, {"csv", "text/csv"},        {"tsv", "text/csv"},
      {"yml", "text/yaml"},      {"yaml", "text/yaml"},       {"xml", "text/xml"},
      {"htm", "text/html"},      {"html", "text/html"},       {"json", "application/json"},
      // exact comparison: no case folding, no compound extensions
      {"PNG", "application/octet-stream"}, {"vcf.gz", "application/octet-stream"},
      {"bam", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [ext, mime] : cases) EXPECT_EQ(mime_for_ext(ext), mime) << ext;
}

TEST(SidecarIndexExts, Table) {
  using V = std::vector<std::string>;
  // The order of the wanted extensions counts, since vectors are compared element by element. An
  // unlisted compound is not cut down to its last part: "gz" has two index extensions, yet
  // "fasta.gz" has none.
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

TEST(ViewerExt, Table) {
  // A listed compound wins over the plain last part: "x.log.gz" gives "log.gz", but
  // "archive.tar.gz" gives "gz". Path separators are not treated specially, and a name without a
  // dot comes back whole.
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
  // The lower-casing of non-ASCII letters also covers a name without a dot, where the whole name
  // is the result.
  EXPECT_EQ(viewer_ext("ÄRGER"), "ärger");
}

}  // namespace
}  // namespace brindlex
