#pragma once
// GitHub web addresses: reading a repository or folder address, and the fixed bases of the REST
// API and the raw-file endpoint. Shared by the tools and the plugin installer.
#include <optional>
#include <string>
#include <string_view>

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
// `path` ("a/b c") with every "/"-separated segment percent-encoded (RFC 3986 unreserved
// characters stay, so "a b" becomes "a%20b"); none when a segment is empty, "." or "..", so no
// such segment can reach a GitHub path and no "?" or "#" can end it early, and none when the path
// holds a line feed, carriage return or NUL, which no file, ref or tag name of ours may hold.
std::optional<std::string> github_path_encode(std::string_view path);
// The raw-file address of one file: "{raw}/{owner}/{repo}/{ref}/{path}", each part encoded by
// github_path_encode; none when a part is refused there. Owner, repository, ref and path come
// from registry answers: a ".." in them would otherwise fetch another repository's files.
std::optional<std::string> github_raw_url(std::string_view owner, std::string_view repo, std::string_view ref,
                                          std::string_view path);

// Test builds only: points the REST API and raw-file bases at a local stand-in. The product
// never calls it; empty texts restore GitHub's own addresses.
void set_github_bases_for_testing(std::string api_base, std::string raw_base);

}  // namespace brindlex
