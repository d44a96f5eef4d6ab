#pragma once
// The window's front end: Brotli-packed files built into the program, and the answers to the
// window's requests for them. Nothing is read from disk or cached.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/embedded.hpp"

namespace brindlex::desktop {

// The page's content security policy, sent with every answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'";

// The packed files of frontend/, keyed "/index.html", "/app.js", ...
EmbeddedSet packed_frontend();

// The decompressed bytes of `key` in `store`; none when missing or when it does not decompress.
std::optional<std::string> get_asset(EmbeddedSet store, std::string_view key);

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;  // also among the headers
};

// Answers one request of the window. `url` is the whole address ("brindlex://app/x?y"), `origin`
// the window's own ("brindlex://app"). Paths that are no asset get the page document.
AssetResponse answer_asset_request(EmbeddedSet store, std::string_view url, std::string_view origin);

}  // namespace brindlex::desktop
