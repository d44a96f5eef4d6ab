#pragma once
// GitHub helpers shared by the authoring, registry and workspace tools: repository addresses,
// one file through the REST API, and the account a token belongs to.
//
// Request conventions: every request to the REST API or the raw-file endpoint carries
// User-Agent "brindlex-desktop" and, when a token is given, "Authorization: Bearer <token>";
// a status in 200..299 is success; nothing is retried. The GitHub addresses are fixed by the
// program, never taken from the settings or the environment, so a token only ever goes to GitHub.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/github_url.hpp"
#include "http/client.hpp"

namespace brindlex {

// User-Agent, and Authorization when `token` holds a non-empty token.
HttpHeaders github_headers(const std::optional<std::string>& token);

// GET /repos/{owner}/{repo}/contents/{path} of the default branch with
// Accept "application/vnd.github.raw"; the file's text, or nothing on any failure. A path that
// github_path_encode refuses (an empty, "." or ".." segment) sends no request.
boost::asio::awaitable<std::optional<std::string>> fetch_github_file(const HttpClient& client, std::string owner,
                                                                     std::string repo, std::string path,
                                                                     std::optional<std::string> token);

// GET /user with the token (nothing is sent without a non-empty token); the "login" string of
// the answer, or nothing on any failure. Uses a client of its own.
boost::asio::awaitable<std::optional<std::string>> fetch_github_login(std::optional<std::string> token);

}  // namespace brindlex
