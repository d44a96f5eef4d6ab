/*
 * Builds the viewer's HTML page from files embedded in the program. The first call cuts the
 * template at its markers into fixed parts that later calls share, and a render joins them with
 * the nonce, the plugin list and the viewer value. Both JSON texts are escaped as they go in. The
 * policy header must be made with the same nonce as the page, or the browser refuses the inline
 * script.
 */
#include "viewer/page.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/embedded.hpp"
#include "http/mime.hpp"
#include "viewer/builtin_views.hpp"

namespace brindlex::embedded {
EmbeddedSet viewer_page();
}

namespace brindlex::viewer {
namespace {

// A missing file gives an empty view, so callers see no error.
std::string_view page_file(std::string_view path) {
  auto bytes = find_embedded(embedded::viewer_page(), path);
  return bytes ? *bytes : std::string_view{};
}

// The page cut at its fill-in points, with the stylesheet and script put in once.
struct PageParts {
  std::string before_nonce, before_plugins, before_viewer, rest;
};

const PageParts& page_parts() {
  static const PageParts parts = [] {
    std::string html(page_file("index.html"));
    auto put = [&html](std::string_view marker, std::string_view text) {
      auto at = html.find(marker);
      if (at != std::string::npos) html.replace(at, marker.size(), text);
    };
    put("/*@STYLE@*/", page_file("viewer.css"));
    put("@INDEX_EXTS@", nlohmann::json(index_exts()).dump());
    put("@BUILTIN_VIEWS@", builtin_views_json());
    PageParts p;
    auto cut = [&html](std::string_view marker) {
      // Without the marker, head takes all that is left and html becomes empty, so the later parts
      // are empty too.
      auto at = html.find(marker);
      std::string head = html.substr(0, at);
      html.erase(0, at == std::string::npos ? html.size() : at + marker.size());
      return head;
    };
    p.before_nonce = cut("@NONCE@");
    p.before_plugins = cut("@PLUGINS@");
    p.before_viewer = cut("@PIPELINE_VIEWER@");
    // The script goes in after the cuts, so marker text inside viewer.js can't split the page.
    auto script = html.find("/*@SCRIPT@*/");
    if (script != std::string::npos) html.replace(script, 12, page_file("viewer.js"));
    p.rest = std::move(html);
    return p;
  }();
  return parts;
}

}  // namespace

std::string script_safe_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // In valid JSON these characters occur only inside strings, where the escape reads back as the
    // same character.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 is the bytes E2 80 A8 and U+2029 ends in A9; with the loop's own step, i moves past
      // all three.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_index_page(std::string_view plugins_json, std::string_view viewer_json, std::string_view nonce) {
  const PageParts& p = page_parts();
  std::string page;
  page.reserve(p.before_nonce.size() + p.before_plugins.size() + p.before_viewer.size() + p.rest.size() +
               plugins_json.size() + 64);
  page += p.before_nonce;
  page += nonce;
  page += p.before_plugins;
  page += script_safe_json(plugins_json);
  page += p.before_viewer;
  page += script_safe_json(viewer_json);
  page += p.rest;
  return page;
}

std::string page_security_policy(std::string_view nonce) {
  return fmt::format(
      "default-src 'self'; script-src 'self' 'nonce-{}'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
      nonce);
}

std::string_view logo_png() { return page_file("logo.png"); }

}  // namespace brindlex::viewer
