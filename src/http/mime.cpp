/*
 * Derives a lower-case extension from a file name and maps extensions to MIME types and to the
 * index files that may accompany them. The lookups compare exactly, so they expect the form
 * viewer_ext returns: lower case, without the leading dot. One table of index kinds, with a bit
 * mask per kind, answers all index questions.
 */
#include "http/mime.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <utility>

#include "base/utf8.hpp"

namespace brindlex {

// Compound extensions such as "vcf.gz" are not in the table and get the general binary type, as
// does anything unknown.
std::string mime_for_ext(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"r", "text/plain"},        {"md", "text/plain"},       {"sh", "text/plain"},
      {"py", "text/plain"},       {"nf", "text/plain"},       {"fq", "text/plain"},
      {"fa", "text/plain"},       {"txt", "text/plain"},      {"log", "text/plain"},
      {"smk", "text/plain"},      {"cfg", "text/plain"},      {"ini", "text/plain"},
      {"toml", "text/plain"},     {"fastq", "text/plain"},    {"fasta", "text/plain"},
      {"png", "image/png"},       {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"svg", "image/svg+xml"},   {"bmp", "image/bmp"},
      {"tif", "image/tiff"},      {"tiff", "image/tiff"},     {"webp", "image/webp"},
      {"pdf", "application/pdf"}, {"csv", "text/csv"},        {"tsv", "text/csv"},
      {"yml", "text/yaml"},       {"yaml", "text/yaml"},      {"xml", "text/xml"},
      {"htm", "text/html"},       {"html", "text/html"},      {"json", "application/json"},
  };
  for (const auto& [e, mime] : table)
    if (e == ext) return std::string(mime);
  return "application/octet-stream";
}

namespace {

// The data files an index kind serves, as bits.
enum IndexedData : unsigned { kBam = 1, kCram = 2, kFasta = 4, kBgzip = 8 };

struct IndexKind {
  std::string_view ext;
  unsigned indexes;
};

// The order here is the order in which both list functions return extensions. "idx" has no bits,
// so it is recognised as an index but never proposed for a data file.
constexpr IndexKind kIndexKinds[] = {
    {"bai", kBam}, {"crai", kCram}, {"fai", kFasta}, {"tbi", kBgzip}, {"csi", kBam | kBgzip}, {"idx", 0},
};

unsigned indexed_data(std::string_view ext) {
  if (ext == "bam") return kBam;
  if (ext == "cram") return kCram;
  if (ext == "fa" || ext == "fna" || ext == "fasta") return kFasta;
  if (ext == "gz" || ext == "bgz" || ext == "vcf.gz" || ext == "bed.gz" || ext == "gff.gz" || ext == "gtf.gz" ||
      ext == "gff3.gz")
    return kBgzip;
  return 0;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference may be
// held.
const std::vector<std::string>& index_exts() {
  static const std::vector<std::string> exts = [] {
    std::vector<std::string> out;
    for (const auto& kind : kIndexKinds) out.emplace_back(kind.ext);
    return out;
  }();
  return exts;
}

bool is_index_ext(std::string_view ext) {
  for (const auto& kind : kIndexKinds)
    if (kind.ext == ext) return true;
  return false;
}

// "bam" has bit 1, which matches "bai" (1) and "csi" (1 | 8 = 9), giving {"bai", "csi"}. An
// unknown extension has no bits and gives an empty list.
std::vector<std::string> sidecar_index_exts(std::string_view ext) {
  const unsigned data = indexed_data(ext);
  std::vector<std::string> out;
  for (const auto& kind : kIndexKinds)
    if ((kind.indexes & data) != 0) out.emplace_back(kind.ext);
  return out;
}

namespace {

// Lower-cases UTF-8 text code point by code point (C.UTF-8 case tables); bytes that are not
// valid UTF-8 pass through unchanged.
std::string to_lower_utf8(std::string_view s) {
  // Created once and kept. If the locale cannot be had, non-ASCII characters keep their case.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto encode = [&out](std::uint32_t cp) { append_utf8(out, static_cast<char32_t>(cp)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    // The first byte tells the length, and 0 marks a byte that cannot start a sequence. For C3 89
    // the length is 2 and the code point (3 << 6) | 9 = C9, É, which is lowered to E9, é.
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode's range.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      // Copies just one byte, so decoding can resume at a valid character right after it.
      out += s[i];
      ++i;
      continue;
    }
    std::uint32_t lower = cp;
    if (loc != static_cast<locale_t>(nullptr)) lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    encode(lower);
    i += len;
  }
  return out;
}

}  // namespace

// A compound extension counts only after a dot: "a.FA.GZ" gives "fa.gz", but "myfa.gz" gives "gz".
// A name without a dot is returned whole in lower case, and one ending in a dot gives an empty
// string.
std::string viewer_ext(std::string_view name) {
  static constexpr std::array<std::string_view, 13> compound = {
      "vcf.gz", "bed.gz", "gff.gz", "gff3.gz", "gtf.gz", "fasta.gz", "fa.gz",
      "fastq.gz", "fq.gz", "csv.gz", "tsv.gz", "txt.gz", "log.gz"};
  std::string lower = to_lower_utf8(name);
  std::string_view l = lower;
  for (auto ext : compound) {
    if (l.size() > ext.size() && l.ends_with(ext) && l[l.size() - ext.size() - 1] == '.')
      return std::string(ext);
  }
  auto dot = l.rfind('.');
  if (dot == std::string_view::npos) return lower;
  return std::string(l.substr(dot + 1));
}

}  // namespace brindlex
