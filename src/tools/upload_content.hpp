#pragma once
// What the upload sends for each listed file, and the overwrite guard's pure pieces.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

// The content uploaded for one listed file: the metadata document as read at the start of the
// upload for "ro-crate-metadata.json", host input/output paths rewritten for the Snakefile and
// YAML files, the cleaned text for every other file.
std::string upload_file_content(std::string_view entry, std::string_view raw_text, const nlohmann::json& ro_crate);

// Input and output settings holding an absolute host path get "/input" and "/output" instead.
std::string rewrite_io_paths(std::string_view text);

// The absolute host path a setting's value holds (quotes removed), none for container paths
// (/input, /output, /pipeline), relative paths and the like.
std::optional<std::string> extract_absolute_path(std::string_view value);

// Whether an upload entry is a plain relative path: no empty, "." or ".." segment.
bool is_plain_relative_path(std::string_view entry);

// Whether the tree listing holds the file `name` directly in `dir` ("" for the root) as a blob.
bool target_has_pipeline_files(const nlohmann::json& tree_entries, std::string_view dir, std::string_view name);

// The overwrite guard's stop text for the target (dir empty: a repository of its own).
std::string overwrite_guard_text(std::string_view owner, std::string_view repo, std::string_view dir);

}  // namespace brindlex
