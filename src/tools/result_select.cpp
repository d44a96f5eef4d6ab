#include "tools/result_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "core/clean_content.hpp"
#include "core/mime.hpp"
#include "core/shell_escape.hpp"

namespace brindlex {
namespace {

bool contains(const auto& list, std::string_view item) {
  return std::find(std::begin(list), std::end(list), item) != std::end(list);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::vector<std::string> split_lines(std::string_view text, bool trim) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim) line = trim_unicode_space(line);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Index files count as well (is_index_ext).
constexpr std::array<std::string_view, 47> kServerSide = {
    "bam", "vcf", "bed", "gff", "gtf", "gff3", "cram", "bcf", "vcf.gz", "bed.gz", "gff.gz", "gff3.gz", "gtf.gz",
    "fasta.gz", "fa.gz", "fastq.gz", "fq.gz", "csv.gz", "tsv.gz", "txt.gz", "log.gz", "fasta", "fa", "fastq",
    "fq", "csv", "tsv", "tab", "txt", "log", "json", "yaml", "yml", "xml", "md", "sh", "py", "r", "nf", "smk",
    "cfg", "ini", "toml", "h5ad", "h5", "hdf5", "pdf"};

bool server_side_ext(std::string_view ext) { return contains(kServerSide, ext) || is_index_ext(ext); }

}  // namespace

std::string last_ext(std::string_view path) {
  auto dot = path.rfind('.');
  // viewer_ext of a text without "." is that text lower-cased.
  return viewer_ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::vector<std::string> listing_lines(std::string_view text) { return split_lines(text, false); }
std::vector<std::string> trimmed_listing_lines(std::string_view text) { return split_lines(text, true); }

std::string result_listing_command(std::string_view quoted_dir) {
  // sed reads to the end, so find is never cut short by a closed pipe and the count is whole.
  return fmt::format(
      "find {} -type f ! -path '*/.snakemake/*' ! -name '.*' ! -name 'Dockerfile' ! -name 'Snakefile*' ! -name "
      "'*.py' ! -name '*.sh' 2>/dev/null | sed -n -e '1,{}p' -e '$='",
      quoted_dir, kListingLimit);
}

ResultListing read_result_listing(std::string_view output) {
  ResultListing listing;
  listing.files = listing_lines(output);
  // The count stands last; the paths all begin with the directory, so none is digits alone.
  if (!listing.files.empty()) {
    const std::string& last = listing.files.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      listing.total = size_or_zero(last);
      listing.files.pop_back();
    }
  }
  listing.total = std::max<std::uint64_t>(listing.total, listing.files.size());
  return listing;
}

std::vector<std::string> view_names(const std::vector<std::string>& files, std::string_view dir) {
  std::map<std::string, std::size_t> uses;
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(file_name_of(f, "file"));
  for (const auto& n : names) ++uses[n];
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  for (std::size_t i = 0; i < files.size(); ++i)
    if (uses[names[i]] > 1) names[i] = files[i].starts_with(prefix) ? files[i].substr(prefix.size()) : files[i];
  return names;
}

std::string beside_name(std::string_view name, std::string_view file_name) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::string(file_name);
  return std::string(name.substr(0, slash + 1)) + std::string(file_name);
}

std::vector<std::optional<PathStat>> read_stats(std::string_view output, const std::vector<std::string>& paths) {
  std::vector<std::optional<PathStat>> stats(paths.size());
  // stat answers in the order it was given the paths and skips those it cannot see, each line
  // "{type}\t{size}\t{path as given}": a line belongs to the next path whose line it is.
  std::size_t at = 0;
  for (std::size_t i = 0; i < paths.size() && at < output.size(); ++i) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string_view line = output.substr(at, end - at);
    const auto first = line.find('\t');
    const auto second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || line.substr(second + 1) != paths[i]) continue;
    const std::string_view digits = line.substr(first + 1, second - first - 1);
    // "regular file" and "regular empty file" (GNU, BusyBox), "Regular File" (BSD).
    stats[i] = PathStat{ascii_lower(line.substr(0, first)).starts_with("regular"), size_or_zero(digits)};
    at = end + 1;
  }
  return stats;
}

const std::vector<std::string_view>* kind_extensions(std::string_view kind) {
  static const std::vector<std::string_view> pdf{"pdf"};
  static const std::vector<std::string_view> text{"txt", "log", "csv", "tsv", "json", "yaml", "yml", "xml", "md"};
  static const std::vector<std::string_view> hdf5{"h5ad", "h5", "hdf5"};
  static const std::vector<std::string_view> image{"png", "jpg", "jpeg", "gif", "svg", "webp", "bmp", "tiff", "tif"};
  static const std::vector<std::string_view> genomics{"bam",   "cram", "vcf", "bcf",    "bed", "gff",
                                                      "gtf",   "gff3", "fasta", "fa",   "fastq", "fq",
                                                      "bigwig", "bw",  "bigbed", "bb"};
  const std::string k = ascii_lower(kind);
  if (k == "pdf") return &pdf;
  if (k == "text") return &text;
  if (k == "hdf5") return &hdf5;
  if (k == "image" || k == "images") return &image;
  if (k == "genomics") return &genomics;
  return nullptr;
}

void filter_by_kind(std::vector<std::string>& paths, std::string_view kind) {
  const auto* exts = kind_extensions(kind);
  if (!exts) return;
  std::erase_if(paths, [&](const std::string& p) { return !contains(*exts, last_ext(p)); });
}

std::set<std::string> top_level_names(const std::vector<std::string>& paths, std::string_view dir) {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  std::set<std::string> names;
  for (const auto& path : paths) {
    std::string_view rest = path;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;
    auto slash = path.rfind('/');
    names.insert(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return names;
}

bool is_fasta(std::string_view path) {
  static constexpr std::array<std::string_view, 3> fasta = {"fa", "fna", "fasta"};
  return contains(fasta, last_ext(path));
}

bool is_cram(std::string_view path) { return last_ext(path) == "cram"; }

bool needs_reference(std::string_view path) {
  static constexpr std::array<std::string_view, 6> exts = {"bam", "bed", "gff", "gtf", "gff3", "cram"};
  return contains(exts, last_ext(path));
}

bool is_server_side(std::string_view path) {
  return server_side_ext(last_ext(path)) || server_side_ext(viewer_ext(path));
}

std::optional<std::string> unviewable_ext(std::string_view path, const std::vector<std::string>& plugin_exts) {
  const std::string vext = viewer_ext(path);
  if (vext.empty() || contains(plugin_exts, vext)) return std::nullopt;
  std::string ext = last_ext(path);
  if (is_index_ext(ext)) return std::nullopt;
  return ext;
}

std::optional<std::string> no_plugin_note(const std::vector<std::string>& paths,
                                          const std::vector<std::string>& plugin_exts) {
  std::set<std::string> exts;  // byte order, unique
  for (const auto& p : paths)
    if (auto e = unviewable_ext(p, plugin_exts)) exts.insert(std::move(*e));
  if (exts.empty()) return std::nullopt;
  std::string labels;
  for (const auto& e : exts) labels += (labels.empty() ? "." : ", .") + e;
  return "Skipped files with no viewer plugin: " + labels;
}

bool keep_local_entry(std::string_view name, const std::vector<std::string>& plugin_exts) {
  const std::string vext = viewer_ext(name);
  return vext.empty() || contains(plugin_exts, vext);
}

bool keep_remote_entry(std::string_view name, const std::vector<std::string>& plugin_exts) {
  return keep_local_entry(name, plugin_exts) || is_index_ext(last_ext(name));
}

std::string file_name_of(std::string_view path, std::string_view fallback) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == "." || !valid_utf8(name)) return std::string(fallback);
  return std::string(name);
}

std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  if (!valid_utf8(parent)) return std::nullopt;
  return std::string(parent);
}

std::vector<std::string> cram_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (is_cram(p)) out.push_back(file_name_of(p, "unknown"));
  return out;
}

std::string reference_display_name(std::string_view path, const std::vector<std::string>& search_list) {
  if (contains(search_list, path)) return std::string(path);
  return file_name_of(path, "unknown");
}

std::string dashboard_mime(std::string_view ext) {
  if (ext == "ps" || ext == "eps") return "application/postscript";
  if (ext == "htm" || ext == "html") return "text/html";
  if (ext == "xml") return "text/xml";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "pdf") return "application/pdf";
  if (ext == "csv" || ext == "tsv") return "text/csv";
  if (ext == "json") return "application/json";
  return "text/plain";
}

std::optional<std::string> browse_root_for(std::string_view result_path, bool is_dir, std::string_view output_base) {
  if (result_path == output_base) return std::string(output_base);
  const std::string prefix = std::string(output_base) + "/";
  if (result_path.starts_with(prefix)) {
    std::string_view rest = result_path.substr(prefix.size());
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.empty()) return std::string(output_base);
    return prefix + std::string(first);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = result_path.find('/', start);
    parts.push_back(result_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "output" && parts[i] != "outputs") continue;
    if (i + 1 >= parts.size()) break;
    std::string root;
    for (std::size_t k = 0; k <= i + 1; ++k) root += (k ? "/" : "") + std::string(parts[k]);
    return root;
  }
  if (is_dir) return std::string(result_path);
  return parent_of(result_path);
}

bool is_genome_id(std::string_view value) { return contains(kGenomeIds, value); }

ReferenceValue reference_value_of(const std::optional<std::string>& reference) {
  if (!reference) return {};
  if (*reference == "no" || *reference == "none" || *reference == "None") return {std::nullopt, true};
  return {*reference, false};
}

std::string reference_question(const std::vector<std::string>& fasta_names, const std::vector<std::string>& crams) {
  std::string text = "[Reference check] Genomics files detected. The viewer is NOT opened yet.\n";
  if (!fasta_names.empty()) {
    std::string joined;
    for (const auto& n : fasta_names) joined += (joined.empty() ? "" : ", ") + n;
    text += fmt::format(
        "\nFASTA file(s) found in the directory: {}\nAsk the user: 'Is [{}] the correct reference for your data? If "
        "not, please provide the correct reference file path.'\n- If yes: call show_results again with "
        "reference=\"{}\"\n- If user provides a different path: call show_results again with "
        "reference=<that_path>\n- If user has no reference: call show_results again with reference=\"none\"",
        joined, joined, fasta_names.front());
  } else {
    text +=
        "\nNo FASTA reference file found in the directory.\nAsk the user: 'Do you have a reference FASTA file for "
        "this data? If so, please provide the file path.'\n- If user provides a path: call show_results again with "
        "reference=<that_path>\n- If user has no reference: call show_results again with reference=\"none\"";
  }
  if (!crams.empty()) {
    std::string joined;
    for (const auto& n : crams) joined += (joined.empty() ? "" : ", ") + n;
    text += fmt::format("\n\nNote: {} require a reference and cannot be viewed without one.", joined);
  }
  return text;
}

std::vector<std::string> reference_probe_candidates(std::string_view value, std::string_view result_path,
                                                    bool is_dir) {
  if (value.starts_with('/')) return {std::string(value)};
  std::string base = is_dir ? std::string(result_path) : parent_of(result_path).value_or(".");
  // A file without a directory part has the parent "."; parent_of gives none there.
  if (!is_dir && result_path.find('/') == std::string_view::npos) base = ".";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base + "/" + std::string(value), std::string(value)};
}

std::string fasta_probe_command(std::string_view candidate) {
  return fmt::format(
      "for f in {} {}; do [ -f \"$f\" ] && printf '%s\\t%s\\n' \"$f\" \"$(stat -L -c%s -- \"$f\" 2>/dev/null || "
      "stat -L -f%z -- \"$f\" 2>/dev/null)\"; done",
      quote_word(candidate), quote_word(std::string(candidate) + ".fai"));
}

std::uint64_t size_or_zero(std::string_view text) {
  text = trim_unicode_space(text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

std::vector<ProbedFile> probed_files(std::string_view output) {
  std::vector<ProbedFile> out;
  for (const auto& line : trimmed_listing_lines(output)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(0, tab);
    std::string name = file_name_of(path, "");
    if (name.empty()) continue;
    out.push_back({std::move(path), std::move(name), size_or_zero(std::string_view(line).substr(tab + 1))});
  }
  return out;
}

std::optional<RawManifestRef> registry_manifest_ref(const nlohmann::json& github_url) {
  constexpr std::string_view kWeb = "https://github.com/";
  if (!github_url.is_string()) return std::nullopt;
  const auto& url = github_url.get_ref<const std::string&>();
  if (!url.starts_with(kWeb)) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(url).substr(kWeb.size());
  for (std::size_t start = 0;;) {
    auto slash = rest.find('/', start);
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::string branch = parts.size() > 3 && parts[2] == "tree" ? parts[3] : "main";
  return RawManifestRef{parts[0], parts[1], branch};
}

ViewerAnswer viewer_answer_of(const std::optional<std::string>& pipeline_viewer) {
  if (!pipeline_viewer) return ViewerAnswer::Undecided;
  const auto& v = *pipeline_viewer;
  if (v == "yes" || v == "Yes" || v == "true") return ViewerAnswer::Confirm;
  if (v == "no" || v == "No" || v == "false") return ViewerAnswer::Refuse;
  return ViewerAnswer::Undecided;
}

std::string pipeline_viewer_question(std::string_view name) {
  return fmt::format(
      "[Pipeline viewer] This directory looks like output that the '{0}' viewer handles. Ask the user whether to "
      "open it with the dedicated {0} viewer (one combined dashboard) instead of opening each file by type.\n\nThen "
      "call show_results AGAIN on the SAME path with pipeline_viewer=\"yes\" to use the {0} viewer, or "
      "pipeline_viewer=\"no\" to open files by extension as usual.",
      name);
}

std::string pipeline_viewer_notice(std::string_view pipeline, std::string_view registry_name) {
  return fmt::format(
      "[Pipeline viewer available] This is output from the '{}' pipeline, which has a dedicated viewer ('{}') in the "
      "Brindlex registry — but it is NOT installed locally.\n\nTell the user: to see this result as a combined "
      "dashboard, open the Brindlex desktop app, click the Plugins button, search for '{}', install it, then reopen "
      "this folder. Or call show_results again with pipeline_viewer=\"no\" to open the files by type for now.",
      pipeline, registry_name, registry_name);
}

void append_plugin_exts(const nlohmann::json& manifest, std::vector<std::string>& out) {
  for (const auto& e : manifest_extensions(manifest)) out.push_back(ascii_lower(e));
}

}  // namespace brindlex
