/*
 * Decides what text is uploaded for a listed file and supplies the checks and the stop message
 * used around the upload. Workflow and YAML text is cleaned first and then rewritten line by line,
 * where a setting's key selects the container path that replaces its absolute host path. The
 * functions work only on their arguments and do no input or output of their own.
 */
#include "tools/upload_content.hpp"

#include <fmt/format.h>

#include "base/clean_content.hpp"

namespace brindlex {
namespace {

// Lowers ASCII letters only, so the bytes of UTF-8 characters pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. The searched text must not be empty; the callers here pass paths of at least two
// characters.
void replace_all(std::string& line, std::string_view from, std::string_view to) {
  for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
    line.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> extract_absolute_path(std::string_view value) {
  value = trim_unicode_space(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  // A lone "/" is turned down too: as a search text it would match each slash in the line.
  if (value.size() < 2 || value.front() != '/') return std::nullopt;
  for (std::string_view mount : {"/input", "/output", "/pipeline"})
    if (value.starts_with(mount)) return std::nullopt;
  return std::string(value);
}

// Only the path inside a line changes, so indentation and quotes stay: `  input_dir: "/data/a"`
// becomes `  input_dir: "/input"`.
std::string rewrite_io_paths(std::string_view text) {
  std::string out;
  bool first = true;
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    // Lines ending in CR LF come out with LF alone; a CR at the very end of the text, with no LF
    // after it, stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    std::string_view lead = trim_unicode_space(line);
    auto colon = line.find(':');
    // The key is what stands before the first colon, so later colons belong to the value.
    if (!lead.starts_with('#') && colon != std::string::npos) {
      const std::string key = lower(trim_unicode_space(std::string_view(line).substr(0, colon)));
      std::string_view value = std::string_view(line).substr(colon + 1);
      // A value that carries a comment after the path is left alone: replacing up to the line's
      // end would take the comment (and a closing quote) with it.
      const bool commented = value.find(" #") != std::string_view::npos;
      auto path = commented ? std::nullopt : extract_absolute_path(value);
      // A key such as "output_format" describes a format and not a location, so its line is left
      // alone.
      if (path && key.find("format") == std::string::npos) {
        // Input is tested first and wins when a key holds both words.
        if (key.find("input") != std::string::npos)
          replace_all(line, *path, "/input");
        else if (key.find("output") != std::string::npos)
          replace_all(line, *path, "/output");
      }
    }
    // The break goes before each line but the first, which keeps the ending as it was: "a\n"
    // splits into "a" and "", and joins to "a\n" again.
    if (!first) out += '\n';
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string upload_file_content(std::string_view entry, std::string_view raw_text, const nlohmann::json& ro_crate) {
  // The parsed document is written out with two-space indentation, and the raw text is ignored for
  // this entry.
  if (entry == "ro-crate-metadata.json") return ro_crate.dump(2);
  if (entry == "Snakefile" || entry.ends_with(".yaml") || entry.ends_with(".yml"))
    return rewrite_io_paths(clean_content(raw_text));
  return clean_content(raw_text);
}

// Checks one segment per turn. "a/b" passes, while "/a", "a//b", "a/" and "" each yield an empty
// segment and fail, which also rules out absolute paths.
bool is_plain_relative_path(std::string_view entry) {
  while (true) {
    auto slash = entry.find('/');
    std::string_view segment = entry.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    entry.remove_prefix(slash + 1);
  }
}

bool target_has_pipeline_files(const nlohmann::json& tree_entries, std::string_view dir, std::string_view name) {
  const std::string target = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
  if (!tree_entries.is_array()) return false;
  for (const auto& e : tree_entries) {
    if (!e.is_object()) continue;
    auto type = e.find("type"), path = e.find("path");
    // The listing's paths are compared in full, so "x/Snakefile" does not match a target in the
    // root, and a directory with the wanted name is not a blob.
    if (type != e.end() && *type == "blob" && path != e.end() && *path == target) return true;
  }
  return false;
}

// An empty directory selects the repository wording, any other the pipeline wording; noun and
// remedy must change together, since the text tells the caller which name to change.
std::string overwrite_guard_text(std::string_view owner, std::string_view repo, std::string_view dir) {
  const bool single = !dir.empty();
  const std::string target = single ? fmt::format("The directory `{}/` in `{}/{}`", dir, owner, repo)
                                    : fmt::format("A GitHub repository named `{}`", repo);
  const std::string_view noun = single ? "pipeline name" : "repository name";
  const std::string_view remedy =
      single ? "change the `name` field in ro-crate-metadata.json (the dataset node with @id \"./\") to a unique name and retry"
             : "ask the user for a new repository name and call upload_pipeline again with that repo_name";
  return fmt::format(
      "⚠️ ACTION REQUIRED — NOT UPLOADED YET. This is a HARD STOP: do NOT call upload_pipeline with "
      "confirm_overwrite=true on your own or in the same turn. You MUST ask the user first and act on their explicit "
      "choice.\n\n{} already contains pipeline files. Tell the user, in their language, and ask them to choose — for "
      "example: \"A {} with this name already contains pipeline files. If you upload your pipeline on top of them, it "
      "can get mixed with the existing files and end up incomplete or broken. We recommend using a different {}. Would "
      "you like to change the {}, or upload here as-is?\"\n\n- If the user wants to change it: {} (do NOT set "
      "confirm_overwrite).\n- If the user wants to upload as-is: call upload_pipeline again with "
      "confirm_overwrite=true.\n\nDo NOT mention the Hub or its registry status to the user — it is not relevant to "
      "them.",
      target, noun, noun, noun, remedy);
}

}  // namespace brindlex
