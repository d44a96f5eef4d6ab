#include "tools/result_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "base/clean_content.hpp"
#include "http/mime.hpp"
#include "base/shell_escape.hpp"
#include "base/text.hpp"
#include "tools/run_marker.hpp"
#include "viewer/viewer.hpp"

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

std::vector<std::string> listing_lines_of(std::string_view text, bool trim) {
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) {
    if (trim) line = trim_unicode_space(line);
    if (!line.empty()) lines.emplace_back(line);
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

constexpr std::array<std::string_view, 6> kNeedsReference = {"bam", "bed", "gff", "gtf", "gff3", "cram"};

// One stat line, "{type}\t{size}\t{path as given}": the path and what stat saw.
std::optional<std::pair<std::string_view, PathStat>> stat_line(std::string_view line) {
  const auto first = line.find('\t');
  const auto second = first == std::string_view::npos ? first : line.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view digits = line.substr(first + 1, second - first - 1);
  // "regular file" and "regular empty file" (GNU, BusyBox), "Regular File" (BSD).
  return std::pair{line.substr(second + 1),
                   PathStat{ascii_lower(line.substr(0, first)).starts_with("regular"), size_or_zero(digits)}};
}

// The lines of a part as the host printed them: nothing trimmed, a last empty line dropped.
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// ---- the parts of one command ----

// A part whose standard error is dropped.
std::string quiet_part(std::string_view command, std::string_view boundary) {
  return fmt::format("{{ {}\n}} 2>/dev/null\n", command) + end_of_part(boundary, "\"$?\"");
}

// A part, then its standard error as a part of its own: the output goes straight through
// descriptor 3 while the errors are caught.
std::string part_with_errors(std::string_view command, std::string_view boundary) {
  return fmt::format("{{ brindlex_e=$( {{ {}\n}} 2>&1 >&3 3>&-); brindlex_s=$?; }} 3>&1\n", command) +
         end_of_part(boundary, "\"$brindlex_s\"") + "printf '%s' \"$brindlex_e\"\n" + end_of_part(boundary, "0");
}

// The endings of the data files that have index kinds (sidecar_index_exts of their viewer_ext),
// ASCII case aside: the survey asks for index candidates of the files with one. A file it left
// out is sized again, so a miss here costs a round trip, never an answer.
constexpr std::array<std::string_view, 7> kIndexedEndings = {"bam", "cram", "fa", "fna", "fasta", "gz", "bgz"};

// A pattern of the shell's case for a name ending in ".{ending}", ASCII letters in either case.
std::string ending_glob(std::string_view ending) {
  std::string glob = "*.";
  for (const char c : ending)
    glob += c >= 'a' && c <= 'z' ? fmt::format("[{}{}]", c, static_cast<char>(c - 32)) : std::string(1, c);
  return glob;
}

std::string endings_glob(const auto& endings, std::string_view after) {
  std::string globs;
  for (const auto ending : endings) globs += (globs.empty() ? "" : "|") + ending_glob(ending) + std::string(after);
  return globs;
}

// The index kinds asked about for a file with one of kIndexedEndings.
const std::vector<std::string>& asked_index_exts() {
  static const std::vector<std::string> exts = [] {
    std::vector<std::string> all;
    for (const auto ending : kIndexedEndings)
      for (auto& x : sidecar_index_exts(ending))
        if (!contains(all, x)) all.push_back(std::move(x));
    return all;
  }();
  return exts;
}

// A number as the host printed it: digits, at least one.
bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_indexed_ending(std::string_view path) {
  const std::string lower = ascii_lower(path);
  return std::any_of(kIndexedEndings.begin(), kIndexedEndings.end(),
                     [&](std::string_view e) { return lower.size() > e.size() && lower.ends_with(e) &&
                                                      lower[lower.size() - e.size() - 1] == '.'; });
}

// The paths the sizing asks about: each file, then for a file with an indexed ending its index
// candidates (the path and its stem without its last ending, each with every index kind).
std::vector<std::string> asked_paths(const std::vector<std::string_view>& files) {
  const std::vector<std::string>& exts = asked_index_exts();
  std::vector<std::string> asked;
  for (const auto f : files) {
    asked.emplace_back(f);
    if (!has_indexed_ending(f)) continue;
    const std::string_view stem = f.substr(0, f.rfind('.'));
    for (const auto& x : exts) {
      asked.push_back(fmt::format("{}.{}", f, x));
      asked.push_back(fmt::format("{}.{}", stem, x));
    }
  }
  return asked;
}

// The one part of a sizing: stat of the paths of $brindlex_a (one a line) and of their index
// candidates that are there (asked_paths), as the lines of $brindlex_x; the shell does the
// asking alone, as a process a line would cost more than the stat. Where `files_sized`, the
// lines of $brindlex_a are "SIZE<TAB>PATH" as find printed them, the files need no stat, and
// the loop runs only when a line has an indexed ending. A host without stat says so in a line of
// its own (kMissingStat).
std::string asking_part(std::string_view boundary, bool files_sized) {
  std::string exts;
  for (const auto& x : asked_index_exts()) exts += (exts.empty() ? "" : " ") + x;
  const std::string globs = endings_glob(kIndexedEndings, "");
  const std::string there = fmt::format(
      "brindlex_x=$(IFS='\n'; set -f; for f in $brindlex_a; do {}case $f in {}) s=${{f%.*}}; for x in {}; do "
      "for c in \"$f.$x\" \"$s.$x\"; do [ -e \"$c\" ] && printf '%s\\n' \"$c\"; done; done;; esac; done)",
      files_sized ? "f=${f#*\t}; " : "printf '%s\\n' \"$f\"; ", globs, exts);
  const std::string asking =
      files_sized ? fmt::format("case $brindlex_a in {}) {};; *) brindlex_x=;; esac\n",
                                endings_glob(kIndexedEndings, "\"$brindlex_n\"*") + "|" + endings_glob(kIndexedEndings, ""),
                                there)
                  : there + "\n";
  const std::string stat = fmt::format(
      "if [ -n \"$brindlex_x\" ]; then if command -v stat >/dev/null 2>&1; then {} IFS='\n'; set -f; "
      "LC_ALL=C stat -L \"$@\" $brindlex_x; unset IFS; set +f; else echo '{}'; fi; fi",
      files_sized ? "set -- -c '%F\t%s\t%n' --;" : kStatForm, kMissingStat);
  return asking + quiet_part(stat, boundary);
}

// What is known of each path asked about that reached the host unchanged: what stat saw of it,
// else the size find printed of it (`sized`), else that it is not there.
std::map<std::string, std::optional<PathStat>> read_asked(const std::vector<std::string>& asked,
                                                          const CommandPart& stat,
                                                          const std::map<std::string_view, PathStat>& sized) {
  std::map<std::string_view, PathStat> seen = sized;
  bool no_stat = false;
  for (const auto line : raw_lines(stat.text)) {
    if (auto parsed = stat_line(line)) seen.insert_or_assign(parsed->first, parsed->second);
    no_stat = no_stat || line == kMissingStat;
  }
  // Without stat only what find said is known; of the rest nothing is, not even whether it is there.
  const std::optional<PathStat> untold = no_stat ? std::optional(PathStat{false, 0, true}) : std::nullopt;
  std::map<std::string, std::optional<PathStat>> stats;
  for (const auto& line : asked) {
    if (line.empty() || line.find("\xEF\xBF\xBD") != std::string::npos) continue;  // U+FFFD
    const auto it = seen.find(line);
    stats.insert_or_assign(line, it == seen.end() ? untold : std::optional(it->second));
  }
  return stats;
}

// A listing printed with -printf '%s\t%p\n', as the paths alone: each line loses what comes up
// to its first tab. The lines before the count whose size is digits are regular files of that
// size (find lists only those), in `sized`, pointing into `listed`.
std::string without_sizes(std::string_view listed, std::map<std::string_view, PathStat>& sized) {
  std::string paths;
  const std::vector<std::string_view> lines = raw_lines(listed);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto tab = line.find('\t');
    const std::string_view path = tab == std::string_view::npos ? line : line.substr(tab + 1);
    const std::string_view digits = tab == std::string_view::npos ? std::string_view() : line.substr(0, tab);
    if (i + 1 < lines.size() && digits_only(digits)) sized.insert_or_assign(path, PathStat{true, size_or_zero(digits)});
    paths.append(path);
    paths += '\n';
  }
  return paths;
}

// The files of a listing part: its lines but the last, the count (none of them empty).
std::vector<std::string_view> listed_files(std::string_view listed) {
  std::vector<std::string_view> lines = raw_lines(listed);
  if (lines.size() > 1) lines.pop_back();
  std::erase_if(lines, [](std::string_view l) { return l.empty(); });
  return lines;
}

}  // namespace

std::string last_ext(std::string_view path) {
  auto dot = path.rfind('.');
  // viewer_ext of a text without "." is that text lower-cased.
  return viewer_ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::vector<std::string> listing_lines(std::string_view text) { return listing_lines_of(text, false); }
std::vector<std::string> trimmed_listing_lines(std::string_view text) { return listing_lines_of(text, true); }

std::string result_listing_command(std::string_view quoted_dir, bool sized) {
  // sed reads to the end, so find is never cut short by a closed pipe and the count is whole.
  // In the C locale find's and sed's matching take bytes as they are, a third faster.
  return fmt::format(
      "LC_ALL=C find {} -type f ! -path '*/.snakemake/*' ! -name '.*' ! -name 'Dockerfile' ! -name 'Snakefile*' ! "
      "-name '*.py' ! -name '*.sh'{} 2>/dev/null | LC_ALL=C sed -n -e '1,{}p' -e '$='",
      quoted_dir, sized ? " -printf '%s\\t%p\\n'" : "", kListingLimit);
}

ResultListing read_result_listing(std::string_view output) {
  ResultListing listing;
  listing.files = listing_lines(output);
  // The count stands last; the paths all begin with the directory, so none is digits alone.
  if (!listing.files.empty()) {
    const std::string& last = listing.files.back();
    if (digits_only(last)) {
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

std::string stat_command() {
  return fmt::format(
      "if command -v stat >/dev/null 2>&1; then {{ {} IFS='\n'; set -f; LC_ALL=C stat -L \"$@\" $(cat); }} "
      "2>/dev/null; else echo '{}'; fi; echo .",
      kStatForm, kMissingStat);
}

std::string stat_input(const std::vector<std::string>& paths) {
  std::string input;
  for (const auto& p : paths) input += path_operand(p) + "\n";
  return input;
}

std::vector<std::optional<PathStat>> read_stats(std::string_view output, const std::vector<std::string>& paths) {
  // Without stat nothing is known of any.
  for (const auto line : raw_lines(output))
    if (line == kMissingStat) return std::vector<std::optional<PathStat>>(paths.size(), PathStat{false, 0, true});
  std::vector<std::optional<PathStat>> stats(paths.size());
  // stat answers in the order it was given the paths and skips those it cannot see: a line
  // belongs to the next path whose line it is.
  std::size_t at = 0;
  for (std::size_t i = 0; i < paths.size() && at < output.size(); ++i) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const auto parsed = stat_line(output.substr(at, end - at));
    if (!parsed || parsed->first != path_operand(paths[i])) continue;
    stats[i] = parsed->second;
    at = end + 1;
  }
  return stats;
}

std::vector<SizingPath> sizing_paths(const std::vector<std::string>& files, bool indexes) {
  std::vector<SizingPath> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (holds_line_break_or_nul(files[i])) continue;
    paths.push_back({files[i], i, false});
    if (!indexes) continue;
    for (auto& candidate : viewer::sidecar_candidates(files[i], viewer_ext(files[i])))
      paths.push_back({std::move(candidate), i, true});
  }
  return paths;
}

RemoteOutput part_output(const CommandPart& part) { return {clean_content(part.text), part.status}; }

RemoteOutput part_output(const CommandPart& out, const CommandPart& err) {
  const std::string& o = out.text;
  const std::string& e = err.text;
  return {clean_content(e.empty() ? o : o.empty() ? e : o + "\n" + e), out.status};
}

std::string deep_genomics_command(std::string_view dir) {
  return fmt::format(
      "find {} -maxdepth 3 -type f \\( -name '*.bam' -o -name '*.cram' -o -name '*.bed' -o -name '*.gff' -o -name "
      "'*.gtf' -o -name '*.gff3' -o -name '*.fa' -o -name '*.fasta' -o -name '*.fna' \\) 2>/dev/null | head -n 100",
      quote_path(dir));
}

std::string survey_command(const SurveyRequest& request, std::string_view boundary) {
  const std::string quoted = quote_path(request.path);
  // The listing's errors come first, as its output is kept for the sizing too. Where find prints
  // sizes, the listing's lines are "SIZE<TAB>PATH" (without_sizes).
  const bool sized = request.find_prints;
  std::string dir = "echo DIR\n" + end_of_part(boundary, "0") +
                    fmt::format("{{ brindlex_l=$( {{ {}\n}} 2>&4 4>&-); brindlex_s=$?; }} 4>&1\n",
                                result_listing_command(quoted, sized)) +
                    "brindlex_n='\n'\nbrindlex_z=${brindlex_l%\"$brindlex_n\"*}\n" + end_of_part(boundary, "0") +
                    "printf '%s\\n' \"$brindlex_l\"\n" + end_of_part(boundary, "\"$brindlex_s\"") +
                    // Most folders have no marker: the shell's test answers for them without a cat.
                    quiet_part(fmt::format("[ -e {0} ] && cat -- {0}", quote_path(run_marker_path(request.path))), boundary);
  // The files of the listing, without its count; whether one needs a reference decides between
  // the sizes of a file list and the deeper search of a browse view.
  dir += "brindlex_a=$brindlex_z\ncase $brindlex_l in " +
         endings_glob(kNeedsReference, "\"$brindlex_n\"*") +
         ") brindlex_r=1;; *) brindlex_r=0;; esac\necho $brindlex_r\n" + end_of_part(boundary, "0");
  if (request.deep_search) dir += quiet_part("[ $brindlex_r = 1 ] || " + deep_genomics_command(request.path), boundary);
  dir += fmt::format("if [ $brindlex_r = 1 ] || [ {} = 1 ]; then\n{}else\n", request.sizes_always ? 1 : 0,
                     asking_part(boundary, sized)) +
         end_of_part(boundary, "0") + "fi\n";
  for (const auto& candidate : request.dir_probes) dir += quiet_part(fasta_probe_command(candidate), boundary);

  std::string file = "echo FILE\n" + end_of_part(boundary, "0") + "if test -f " + quoted + "; then\necho OK\n" +
                     end_of_part(boundary, "0");
  if (request.file_sizes) file += "brindlex_a=" + quoted + "\n" + asking_part(boundary, false);
  if (request.read_file) file += part_with_errors(read_file_command(request.path), boundary);
  for (const auto& candidate : request.file_probes) file += quiet_part(fasta_probe_command(candidate), boundary);
  file += "else\necho NOT_FOUND\n" + end_of_part(boundary, "0") + "fi\n";
  return "if test -d " + quoted + "; then\n" + dir + "else\n" + file + "fi";
}

Survey read_survey(const SurveyRequest& request, std::string_view output, std::string_view boundary) {
  std::vector<CommandPart> parts = read_command_parts(output, boundary);
  Survey survey;
  auto caller = [&](std::string_view lines) { return caller_lines(lines, request.path); };
  std::size_t next = 1;
  auto take = [&]() -> std::optional<RemoteOutput> {
    const std::size_t i = next++;
    return i < parts.size() ? std::optional(part_output(parts[i])) : std::nullopt;
  };
  std::map<std::string_view, PathStat> sized;  // into `listed`
  std::string listed;
  auto take_stats = [&](bool taken, const std::vector<std::string_view>& files) {
    if (taken && next < parts.size()) survey.stats = read_asked(asked_paths(files), parts[next], sized);
    ++next;
  };
  auto take_probes = [&](const std::vector<std::string>& candidates) {
    for (std::size_t k = 0; k < candidates.size(); ++k) survey.probes.push_back(take());
  };
  auto text_of = [&](std::size_t i) {
    return i < parts.size() ? std::string(trim_unicode_space(clean_content(parts[i].text))) : std::string();
  };
  const std::string kind = text_of(0);
  if (kind == "DIR") {
    survey.is_dir = true;
    if (parts.size() > 2) {
      if (request.find_prints) {
        listed = std::move(parts[2].text);
        parts[2].text = without_sizes(listed, sized);
      }
      survey.listing = part_output(parts[2], parts[1]);
      survey.listing->output = caller(survey.listing->output);
    } else {
      survey.listing = RemoteOutput{"the listing did not finish", -1};
    }
    next = 3;
    survey.marker = take();
    const bool genomics = text_of(next++) == "1";
    if (request.deep_search) {
      auto deep = take();
      if (deep) deep->output = caller(deep->output);
      if (!genomics) survey.deep = std::move(deep);
    }
    // The sizing's paths as the host had them: the listing's own lines.
    const bool sizing = genomics || request.sizes_always;
    take_stats(sizing, sizing && parts.size() > 2 ? listed_files(parts[2].text) : std::vector<std::string_view>());
    take_probes(request.dir_probes);
  } else if (kind == "FILE" && text_of(1) == "OK") {
    survey.is_file = true;
    next = 2;
    const std::string operand = path_operand(request.path);
    if (request.file_sizes) take_stats(true, {operand});
    if (request.read_file && next + 1 < parts.size()) {
      survey.read = part_output(parts[next], parts[next + 1]);
      survey.read->output = caller_form(survey.read->output, request.path);
    }
    if (request.read_file) next += 2;
    take_probes(request.file_probes);
  }
  // The host named the paths by their operands; the answers name them as the caller did.
  std::map<std::string, std::optional<PathStat>> stats;
  for (auto& [path, stat] : survey.stats) stats.insert_or_assign(caller(path), stat);
  survey.stats = std::move(stats);
  return survey;
}

std::string read_file_command(std::string_view path) {
  return fmt::format(
      "s=$(stat -L -c%s -- {0} 2>/dev/null || stat -L -f%z -- {0} 2>/dev/null); if [ -n \"$s\" ] && [ \"$s\" -gt {1} ]; "
      "then printf '{2}%s' \"$s\"; else base64 -w 0 -- {0}; fi",
      quote_path(path), kMaxInMemory, kLargeMarker);
}

std::string read_files_command(const std::vector<std::string>& paths, std::string_view boundary) {
  std::string command;
  for (const auto& p : paths) command += part_with_errors(read_file_command(p), boundary);
  return command;
}

std::vector<std::optional<RemoteOutput>> read_files_output(const std::vector<std::string>& paths, std::string_view output,
                                                           std::string_view boundary) {
  const std::vector<CommandPart> parts = read_command_parts(output, boundary);
  std::vector<std::optional<RemoteOutput>> reads(paths.size());
  for (std::size_t i = 0; i < paths.size() && 2 * i + 1 < parts.size(); ++i) {
    reads[i] = part_output(parts[2 * i], parts[2 * i + 1]);
    reads[i]->output = caller_form(reads[i]->output, paths[i]);
  }
  return reads;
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

bool needs_reference(std::string_view path) { return contains(kNeedsReference, last_ext(path)); }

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
  // Each file tested and sized by its operand, named as the caller named it.
  auto probe = [](const std::string& path) {
    return fmt::format(
        "[ -f {0} ] && printf '%s\\t%s\\n' {1} \"$(stat -L -c%s -- {0} 2>/dev/null || stat -L -f%z -- {0} 2>/dev/null)\"",
        quote_path(path), quote_word(path));
  };
  return probe(std::string(candidate)) + "; " + probe(std::string(candidate) + ".fai");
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
