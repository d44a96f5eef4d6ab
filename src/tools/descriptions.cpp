/*
 * Turns the embedded text files into two lookup tables, one of tool texts by tool name and one of
 * field texts by record and field. The tables are built once, on the first lookup, and the public
 * functions search them and return views or pointers into them. A missing tool gives an empty
 * view, while a missing field throws.
 */
#include "tools/descriptions.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "base/embedded.hpp"

#ifndef BRINDLEX_DEFAULT_REGISTRY_URL
#error "BRINDLEX_DEFAULT_REGISTRY_URL must be defined by the build"
#endif

namespace brindlex {
namespace embedded {
EmbeddedSet tool_descriptions();
}

namespace {

constexpr std::string_view kToolsDir = "tools/";
constexpr std::string_view kParamsDir = "params/";
constexpr std::string_view kSuffix = ".txt";

std::string without_final_line_feed(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

std::string with_registry_url(std::string text) {
  constexpr std::string_view key = "@REGISTRY_URL@";
  const std::string_view url = BRINDLEX_DEFAULT_REGISTRY_URL;
  // The search resumes behind the inserted address, so an address that itself contained the key
  // could not make the loop endless.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + url.size()))
    text.replace(at, key.size(), url);
  return text;
}

// Only letters, digits and "_" are accepted between the brackets, so "[]" and "[see below]" stay
// ordinary text of the current section.
bool is_section_line(std::string_view line) {
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
  for (char c : line.substr(1, line.size() - 2))
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// "[field]" lines start the sections; each text runs up to the next one, its final line feed dropped.
std::map<std::string, std::string, std::less<>> sections(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  // Points into the map. Inserting into a std::map does not move its existing elements, so the
  // pointer stays valid as sections are added.
  std::string* current = nullptr;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Keeps the line feed, so that text is copied with its own breaks; a last line without one is
    // taken as it is.
    const std::string_view with_break = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    text.remove_prefix(with_break.size());
    if (is_section_line(line)) {
      // The section is complete only when the next one starts, so its final line feed is dropped
      // here, and after the loop for the last section. Just one is removed: an empty line at the
      // end leaves one line feed behind.
      if (current) *current = without_final_line_feed(*current);
      current = &out[std::string(line.substr(1, line.size() - 2))];
    } else if (current) {
      // Lines ahead of the first section line belong to no field and are skipped.
      current->append(with_break);
    }
  }
  if (current) *current = without_final_line_feed(*current);
  return out;
}

struct Texts {
  std::map<std::string, std::string, std::less<>> tools;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> params;
};

const Texts& texts() {
  // A function-local static is initialized once even when several threads call first. It is const
  // and lives until the program ends, which is what lets callers keep the returned views and
  // pointers.
  static const Texts all = [] {
    Texts t;
    for (const auto& file : embedded::tool_descriptions()) {
      std::string_view path = file.path;
      if (!path.ends_with(kSuffix)) continue;
      path.remove_suffix(kSuffix.size());
      // The key is what remains between folder and suffix: "tools/x.txt" is stored as "x". Files
      // in neither folder are ignored.
      if (path.starts_with(kToolsDir))
        t.tools.emplace(path.substr(kToolsDir.size()), with_registry_url(without_final_line_feed(file.bytes)));
      else if (path.starts_with(kParamsDir))
        t.params.emplace(path.substr(kParamsDir.size()), sections(file.bytes));
    }
    return t;
  }();
  return all;
}

}  // namespace

std::string_view tool_description(std::string_view tool_name) {
  const auto& tools = texts().tools;
  auto it = tools.find(tool_name);
  return it == tools.end() ? std::string_view{} : std::string_view(it->second);
}

std::vector<std::string_view> described_tool_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, text] : texts().tools) names.push_back(name);
  return names;
}

const char* field_description(std::string_view record, std::string_view field) {
  const auto& params = texts().params;
  // The maps use std::less<>, so a string_view can be looked up without building a std::string.
  if (auto r = params.find(record); r != params.end())
    if (auto f = r->second.find(field); f != r->second.end()) return f->second.c_str();
  throw std::logic_error("no description for " + std::string(record) + "." + std::string(field));
}

}  // namespace brindlex
