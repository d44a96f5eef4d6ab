#pragma once
// The file types the viewer page draws itself when no installed plugin claims them: genomics
// tables and text paged through "/data", images and PDF handed to the browser's own viewer.
// show_results counts them as viewable; the page gets the same table (BUILTIN_VIEWS).
#include <span>
#include <string>
#include <string_view>

namespace brindlex::viewer {

struct BuiltinView {
  std::string_view ext;   // a viewer extension
  std::string_view kind;  // "table", "delimited", "text", "image" or "pdf"
};
std::span<const BuiltinView> builtin_views();
bool has_builtin_view(std::string_view viewer_ext);
// The table as one JSON object, extension -> kind, for the page.
std::string builtin_views_json();

}  // namespace brindlex::viewer
