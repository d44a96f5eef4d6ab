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

#include "core/http_client.hpp"

namespace brindlex {

// owner/repository[/tree/<branch>[/<sub path>]] of a GitHub web address.
struct GithubRepoRef {
  std::string owner;
  std::string repo;                   // as written: a trailing ".git" stays
  std::optional<std::string> branch;  // only for the "tree" form
  std::string sub_path;               // directory after the branch; empty when none
  bool operator==(const GithubRepoRef&) const = default;
};

// Accepts only "https://github.com/..." or "http://github.com/..." (exact, case-sensitive) with
// at least owner and repository; surrounding white space and trailing "/" are ignored. Pure.
std::optional<GithubRepoRef> parse_github_url(std::string_view url);

// "https://api.github.com" (no trailing "/").
std::string github_api_base();
// "https://raw.githubusercontent.com" (no trailing "/").
std::string github_raw_base();
// The REST API address of `path` (which starts with "/"), e.g. github_api_url("/user").
std::string github_api_url(std::string_view path);
// The raw-file address of one file: "{raw}/{owner}/{repo}/{ref}/{path}".
std::string github_raw_url(std::string_view owner, std::string_view repo, std::string_view ref,
                           std::string_view path);

// User-Agent, and Authorization when `token` holds a non-empty token.
HttpHeaders github_headers(const std::optional<std::string>& token);

// "a b/c d" -> "a%20b/c%20d": spaces only, slashes kept.
std::string github_encode_path(std::string_view path);

// GET /repos/{owner}/{repo}/contents/{path} of the default branch with
// Accept "application/vnd.github.raw"; the file's text, or nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> fetch_github_file(const HttpClient& client, std::string owner,
                                                                     std::string repo, std::string path,
                                                                     std::optional<std::string> token);

// GET /user with the token (nothing is sent without a non-empty token); the "login" string of
// the answer, or nothing on any failure. Uses a client of its own.
boost::asio::awaitable<std::optional<std::string>> fetch_github_login(std::optional<std::string> token);

// Test builds only: points the REST API and raw-file bases at a local stand-in. The product
// never calls it; empty texts restore GitHub's own addresses.
void set_github_bases_for_testing(std::string api_base, std::string raw_base);

}  // namespace brindlex
