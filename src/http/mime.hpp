#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// MIME type for a lower-case file extension; "application/octet-stream" when unknown.
std::string mime_for_ext(std::string_view ext);

// The extensions of index files (lower-case), in the order to probe them beside a data file.
// Listings hide these files and the viewer page receives this list.
const std::vector<std::string>& index_exts();
// Exact, lower-case comparison.
bool is_index_ext(std::string_view ext);

// Index-file extensions that may lie beside a data file of this viewer extension, in the order
// to probe them ("bam" -> "bai", "csi"). Exact, lower-case comparison.
std::vector<std::string> sidecar_index_exts(std::string_view viewer_ext);

// The extension that decides which viewer plugin shows a file: lower-cased, a compound
// extension such as "vcf.gz" when the name ends with one, otherwise the part after the last "."
// (the whole lower-cased text without a ".").
std::string viewer_ext(std::string_view name);

}  // namespace brindlex
