/*
 * Keeps one fixed table of extensions and their view kinds, and serves it as a span, a membership
 * test and JSON.
 */
#include "viewer/builtin_views.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace brindlex::viewer {
namespace {

// The size must follow the rows: too many do not compile, while too few leave entries with an
// empty extension.
constexpr std::array<BuiltinView, 16> kViews = {{
    {"vcf", "table"},       {"bed", "table"},  {"gff", "table"},       {"gtf", "table"},
    {"gff3", "table"},      {"tsv", "delimited"}, {"tab", "delimited"}, {"csv", "delimited"},
    {"txt", "text"},        {"log", "text"},   {"md", "text"},         {"png", "image"},
    {"jpg", "image"},       {"jpeg", "image"}, {"svg", "image"},       {"pdf", "pdf"},
}};

}  // namespace

std::span<const BuiltinView> builtin_views() { return kViews; }

// Matches exactly, so "vcf" is found but "VCF" and ".vcf" are not.
bool has_builtin_view(std::string_view viewer_ext) {
  return std::ranges::any_of(kViews, [&](const BuiltinView& v) { return v.ext == viewer_ext; });
}

std::string builtin_views_json() {
  nlohmann::json table = nlohmann::json::object();
  for (const auto& v : kViews) table[std::string(v.ext)] = v.kind;
  return table.dump();
}

}  // namespace brindlex::viewer
