#pragma once
// The pure steps of show_results: extension rules, listing readers, the type filter, plugin
// coverage, the reference question, the pipeline-viewer questions (the match rules are the
// manifest model's), and the command texts it sends with their readers. Nothing here runs a
// command or reads a file.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/command_parts.hpp"
#include "ssh/output.hpp"  // RemoteOutput
#include "plugins/manifest.hpp"

namespace brindlex {

// The part after the last "." lower-cased (the whole text without "."; empty after a final ".").
// Taken on the whole argument, so a "." in a directory name counts.
std::string last_ext(std::string_view path);

// Lines of a listing: split at line feeds, a carriage return before the line feed dropped,
// empty lines left out; the others unchanged (listing_lines) or trimmed (trimmed_listing_lines).
std::vector<std::string> listing_lines(std::string_view text);
std::vector<std::string> trimmed_listing_lines(std::string_view text);

// The most files a result directory's listing collects.
inline constexpr std::size_t kListingLimit = 200;
// The listing of a result directory (its path quoted): the files of the first kListingLimit
// lines, then the number of all lines, so the answer can say how many were left out. `sized`
// (a host whose find has -printf): each line "SIZE<TAB>PATH".
std::string result_listing_command(std::string_view quoted_dir, bool sized = false);
struct ResultListing {
  std::vector<std::string> files;  // as listing_lines reads them
  std::uint64_t total = 0;         // every file the listing found
};
ResultListing read_result_listing(std::string_view output);

// The names under which the viewer serves collected files: each file's own name, or, where
// several files share one (d0/a.bed, d1/a.bed), the path inside `dir` (the whole path outside
// it), so that every file stays reachable with its own bytes.
std::vector<std::string> view_names(const std::vector<std::string>& files, std::string_view dir);
// The name of a file found beside the file served as `name` (its index, say): in the same folder.
std::string beside_name(std::string_view name, std::string_view file_name);

// The line by which a sizing says that the host has no stat: its sizes are not known.
inline constexpr std::string_view kMissingStat = "brindlex-missing stat";
// Sets "$@" to the options of the host's stat: GNU's and BusyBox's take -c (with real tabs: -c
// reads no escapes), BSD's takes -f.
inline constexpr std::string_view kStatForm =
    "if stat -L -c %s -- / >/dev/null 2>&1; then set -- -c '%F\t%s\t%n' --; else set -- -f '%HT%t%z%t%N' --; fi;";
// Sizes any number of paths in one remote command: the paths, one a line, go on its standard
// input (stat_input). read_stats gives, per path in order, what stat saw (links followed), none for a path
// that is not there. The C locale keeps GNU's type names untranslated. One stat takes every
// path as an argument, split from cat's output by the shell: no read loop (a byte per read) and
// no tr or xargs (a chroot may lack them); a host without stat prints kMissingStat.
std::string stat_command();
std::string stat_input(const std::vector<std::string>& paths);
struct PathStat {
  bool regular = false;
  std::uint64_t size = 0;
  bool unknown = false;  // the host could not say (kMissingStat): neither size nor kind is known
  bool operator==(const PathStat&) const = default;
};
std::vector<std::optional<PathStat>> read_stats(std::string_view output, const std::vector<std::string>& paths);

// The paths a sizing asks about, in order: each file's own (a name holding a line break left
// out, as it cannot go on a line) and, with `indexes`, its index candidates after it.
struct SizingPath {
  std::string path;
  std::size_t file = 0;  // its file's place in the list
  bool index = false;
};
std::vector<SizingPath> sizing_paths(const std::vector<std::string>& files, bool indexes);

// ---- one command of several parts ----

// The parts themselves are written and read by ssh/command_parts.hpp.
// A part as its own command would have answered through remote::run (output cleaned), or, with the
// part of its standard error, as both streams of one command (RemoteOutput's joining).
RemoteOutput part_output(const CommandPart& part);
RemoteOutput part_output(const CommandPart& out, const CommandPart& err);

// ---- the survey: what show_results asks the host in one command ----

// The search for genomics files up to three levels below a directory, a hundred at most. Its
// lines name the files from the directory's operand (caller_form gives the caller's).
std::string deep_genomics_command(std::string_view dir);

// What the survey asks about `path` beyond its kind, and, of a directory, its listing and run
// marker. A part that only some answers need is asked whenever it may be needed: a directory's
// sizes (its files' and their index candidates') when a file of the listing needs a reference or
// `sizes_always`, its deeper search when none does.
struct SurveyRequest {
  std::string path;
  bool find_prints = false;              // the host's find has -printf: it sizes the listed files
  bool deep_search = false;              // a directory: deep_genomics_command
  bool sizes_always = false;             // a directory: sizes for any view (a dashboard may follow)
  std::vector<std::string> dir_probes;   // fasta_probe_command of each, when a directory
  bool file_sizes = false;               // a file: its size and index candidates
  bool read_file = false;                // a file: read_file_command of it
  std::vector<std::string> file_probes;  // fasta_probe_command of each, when a file
};
std::string survey_command(const SurveyRequest& request, std::string_view boundary);

// Each part as its own command would have answered; none where the survey ended before it.
struct Survey {
  bool is_dir = false;
  bool is_file = false;  // a regular file (test -f), when no directory
  std::optional<RemoteOutput> listing;
  std::optional<RemoteOutput> marker;  // cat of run_marker_path
  std::optional<RemoteOutput> deep;  // none when the host found a file that needs a reference
  std::vector<std::optional<RemoteOutput>> probes;  // of the kind of path found
  std::optional<RemoteOutput> read;
  // What stat saw of the paths asked about, by path (none: not there). Only paths that reached
  // the host as the text here holds them are in it: one whose name was not valid UTF-8 (its
  // text holds U+FFFD), or was changed on the way, has to be asked again.
  std::map<std::string, std::optional<PathStat>> stats;
};
Survey read_survey(const SurveyRequest& request, std::string_view output, std::string_view boundary);

// Base64 of the file, or kLargeMarker and its size when it is larger than kMaxInMemory: such a
// file is served from the host instead, so one large file of an unknown type cannot exhaust memory.
inline constexpr std::uint64_t kMaxInMemory = 64ull * 1024 * 1024;
inline constexpr std::string_view kLargeMarker = "BRINDLEX_LARGE ";
std::string read_file_command(std::string_view path);
// Several of those in one command: each file's read answers as its own command would.
std::string read_files_command(const std::vector<std::string>& paths, std::string_view boundary);
std::vector<std::optional<RemoteOutput>> read_files_output(const std::vector<std::string>& paths, std::string_view output,
                                                           std::string_view boundary);

// The extensions a filter kind keeps (lower-cased kind); none when the kind filters nothing.
const std::vector<std::string_view>* kind_extensions(std::string_view kind);
// Keeps the paths whose last_ext is of the kind; every path when the kind has no list.
void filter_by_kind(std::vector<std::string>& paths, std::string_view kind);

// The file names lying directly in `dir` (trailing "/" ignored).
std::set<std::string> top_level_names(const std::vector<std::string>& paths, std::string_view dir);

bool is_fasta(std::string_view path);
bool is_cram(std::string_view path);
bool needs_reference(std::string_view path);
// On the server-side list by its last or its viewer extension: sized only, read later over SSH.
bool is_server_side(std::string_view path);

// The last extension of a path that no plugin shows, or nothing.
std::optional<std::string> unviewable_ext(std::string_view path, const std::vector<std::string>& plugin_exts);
// "Skipped files with no viewer plugin: .a, .b" for the sorted unique extensions; none without any.
std::optional<std::string> no_plugin_note(const std::vector<std::string>& paths,
                                          const std::vector<std::string>& plugin_exts);
bool keep_local_entry(std::string_view name, const std::vector<std::string>& plugin_exts);
bool keep_remote_entry(std::string_view name, const std::vector<std::string>& plugin_exts);

// The last path component (trailing "/" ignored); `fallback` for none (empty, "/", ".." ending)
// or one that is not UTF-8.
std::string file_name_of(std::string_view path, std::string_view fallback);
// The parent directory, none when there is no parent or it is not UTF-8.
std::optional<std::string> parent_of(std::string_view path);

std::vector<std::string> cram_names(const std::vector<std::string>& paths);
std::string reference_display_name(std::string_view path, const std::vector<std::string>& search_list);

// MIME type of a dashboard file by its last extension.
std::string dashboard_mime(std::string_view ext);

// The browse root of a result path (see show_results), none when a file has no usable parent.
std::optional<std::string> browse_root_for(std::string_view result_path, bool is_dir, std::string_view output_base);

// ---- reference ----

inline constexpr std::string_view kGenomeIds[] = {"rn7",  "rn6",  "dm6",    "hg38",    "hg19",    "mm39",
                                                  "mm10", "ce11", "tair10", "sacCer3", "galGal6", "danRer11"};
bool is_genome_id(std::string_view value);

struct ReferenceValue {
  std::optional<std::string> value;
  bool declined = false;
};
ReferenceValue reference_value_of(const std::optional<std::string>& reference);

// The reference question: FASTA display names of the candidates, and the CRAM names.
std::string reference_question(const std::vector<std::string>& fasta_names, const std::vector<std::string>& crams);

// Probe candidates for a reference value (see show_results' reference files).
std::vector<std::string> reference_probe_candidates(std::string_view value, std::string_view result_path,
                                                    bool is_dir);
// The FASTA probe command for one candidate: prints "path\tsize" for it and its ".fai".
std::string fasta_probe_command(std::string_view candidate);

// "path\tsize" lines (index and FASTA probes): path, file name and size. Lines without a tab or
// without a usable file name are skipped; a size that is not a number is 0.
struct ProbedFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};
std::vector<ProbedFile> probed_files(std::string_view output);

// An unsigned 64-bit decimal number, or 0.
std::uint64_t size_or_zero(std::string_view text);

// ---- pipeline viewers ----

enum class ViewerAnswer { Confirm, Refuse, Undecided };
ViewerAnswer viewer_answer_of(const std::optional<std::string>& pipeline_viewer);

std::string pipeline_viewer_question(std::string_view name);
std::string pipeline_viewer_notice(std::string_view pipeline, std::string_view registry_name);

// The plugin extension list: every extension of the manifest (manifest_extensions), lower-cased.
void append_plugin_exts(const nlohmann::json& manifest, std::vector<std::string>& out);

}  // namespace brindlex
