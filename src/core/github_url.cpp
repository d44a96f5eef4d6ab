/*
 * Splits GitHub web addresses into owner, repository, branch and folder, and builds REST and
 * raw-file addresses from two bases held in one process-wide record. parse_github_url works on its
 * argument alone, while the address builders read a base through its getter, which copies it under
 * a mutex. Raw-file addresses send each part through github_path_encode, so one refused part means
 * no address; github_api_url appends its path unencoded.
 */
#include "core/github_url.hpp"

#include <mutex>
#include <vector>

#include "base/clean_content.hpp"
#include "http/client.hpp"
#include "base/shell_escape.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kApiBase = "https://api.github.com";
constexpr std::string_view kRawBase = "https://raw.githubusercontent.com";

struct Bases {
  std::mutex mutex;
  std::string api{kApiBase};
  std::string raw{kRawBase};
};

// Built on first use, which C++ makes thread-safe; the strings inside still need the mutex.
Bases& bases() {
  static Bases b;
  return b;
}

}  // namespace

std::optional<GithubRepoRef> parse_github_url(std::string_view url) {
  std::string_view text = trim_unicode_space(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  constexpr std::string_view kHttps = "https://github.com/";
  constexpr std::string_view kHttp = "http://github.com/";
  if (text.starts_with(kHttps)) {
    text.remove_prefix(kHttps.size());
  } else if (text.starts_with(kHttp)) {
    text.remove_prefix(kHttp.size());
  } else {
    return std::nullopt;
  }

  // At most four pieces; the last keeps any further slashes.
  std::vector<std::string_view> pieces;
  // Stopping after three cuts leaves the rest whole: o/r/tree/main/a/b gives o, r, tree and
  // main/a/b, and the last is later cut into branch main and sub path a/b.
  while (pieces.size() < 3) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) break;
    pieces.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  pieces.push_back(text);
  if (pieces.size() < 2) return std::nullopt;

  GithubRepoRef ref{std::string(pieces[0]), std::string(pieces[1]), std::nullopt, {}};
  // Other third pieces, such as issues, are dropped, leaving just owner and repository.
  if (pieces.size() == 4 && pieces[2] == "tree") {
    std::string_view rest = pieces[3];
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      ref.branch = std::string(rest);
    } else {
      ref.branch = std::string(rest.substr(0, slash));
      ref.sub_path = std::string(rest.substr(slash + 1));
    }
  }
  return ref;
}

std::string github_api_base() {
  std::lock_guard lock(bases().mutex);
  return bases().api;
}

std::string github_raw_base() {
  std::lock_guard lock(bases().mutex);
  return bases().raw;
}

std::string github_api_url(std::string_view path) { return github_api_base() + std::string(path); }

std::optional<std::string> github_path_encode(std::string_view path) {
  if (holds_line_break_or_nul(path)) return std::nullopt;
  std::string out;
  while (true) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // Tested before encoding, since dots pass through percent-encoding unchanged. An empty path, a
    // leading or trailing slash and a doubled slash all give an empty segment and are refused.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    out += percent_encode(segment);
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string> github_raw_url(std::string_view owner, std::string_view repo, std::string_view ref,
                                          std::string_view path) {
  std::string url = github_raw_base();
  for (std::string_view part : {owner, repo, ref, path}) {
    auto encoded = github_path_encode(part);
    if (!encoded) return std::nullopt;
    url += '/';
    url += *encoded;
  }
  return url;
}

void set_github_bases_for_testing(std::string api_base, std::string raw_base) {
  std::lock_guard lock(bases().mutex);
  bases().api = api_base.empty() ? std::string(kApiBase) : std::move(api_base);
  bases().raw = raw_base.empty() ? std::string(kRawBase) : std::move(raw_base);
}

}  // namespace brindlex
