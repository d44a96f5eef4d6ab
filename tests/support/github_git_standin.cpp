#include "support/github_git_standin.hpp"

#include <boost/url/pct_string_view.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_host.hpp"

namespace brindlex::test {
namespace {

CommandResult git(const std::string& dir, const std::string& args) {
  return run_local("git -c safe.directory='*' --git-dir=" + quote_word(dir) + " " + args + " 2>/dev/null");
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  auto encoded = boost::urls::make_pct_string_view(text);
  return encoded ? encoded->decode() : std::string(text);
}

GitGithub::GitGithub() : stub_([this](const StubRequest& r) { return answer(r); }) {}

void GitGithub::add_repo(const std::string& owner, const std::string& repo, const std::string& git_dir) {
  std::lock_guard lock(mutex_);
  repos_[owner + "/" + repo] = git_dir;
}

void GitGithub::override_tree_sha(std::string sha) {
  std::lock_guard lock(mutex_);
  tree_sha_ = std::move(sha);
}

StubResponse GitGithub::answer(const StubRequest& request) {
  std::lock_guard lock(mutex_);
  const auto not_found = StubResponse::json(404, R"({"message":"Not Found"})");
  const std::string path = request.path();
  auto parts = split(path, '/');  // "", ...
  if (request.method != "GET") return not_found;

  // /repos/{o}/{r}/git/trees/{ref...}
  if (parts.size() >= 7 && parts[1] == "repos" && parts[4] == "git" && parts[5] == "trees") {
    auto repo = repos_.find(parts[2] + "/" + parts[3]);
    if (repo == repos_.end()) return not_found;
    std::string ref;
    for (std::size_t i = 6; i < parts.size(); ++i) ref += (i > 6 ? "/" : "") + percent_decode(parts[i]);
    auto root = git(repo->second, "rev-parse --verify -q " + quote_word(ref + "^{tree}"));
    if (root.status != 0) return not_found;
    auto listing = git(repo->second, "ls-tree -r -t --full-tree " + quote_word(ref));
    nlohmann::json tree = nlohmann::json::array();
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
      // "<mode> <type> <sha>\t<path>"
      auto tab = line.find('\t');
      auto fields = split(line.substr(0, tab), ' ');
      if (tab == std::string::npos || fields.size() < 3) continue;
      tree.push_back({{"path", line.substr(tab + 1)}, {"mode", fields[0]}, {"type", fields[1]}, {"sha", fields[2]}});
    }
    std::string sha = root.output.substr(0, root.output.find('\n'));
    if (tree_sha_) sha = *tree_sha_;
    return StubResponse::json(200, nlohmann::json{{"sha", sha}, {"tree", tree}, {"truncated", false}}.dump());
  }

  // /raw/{o}/{r}/{ref...}/{path...}: the longest ref of the repository that matches.
  if (parts.size() >= 6 && parts[1] == "raw") {
    auto repo = repos_.find(parts[2] + "/" + parts[3]);
    if (repo == repos_.end()) return not_found;
    std::vector<std::string> rest;
    for (std::size_t i = 4; i < parts.size(); ++i) rest.push_back(percent_decode(parts[i]));
    for (std::size_t n = rest.size() - 1; n >= 1; --n) {
      std::string ref, file;
      for (std::size_t i = 0; i < rest.size(); ++i) (i < n ? ref : file) += (i == 0 || i == n ? "" : "/") + rest[i];
      auto shown = git(repo->second, "cat-file blob " + quote_word(ref + ":" + file));
      if (shown.status == 0) return StubResponse::text(200, shown.output);
    }
    return StubResponse::text(404, "404: Not Found");
  }
  return not_found;
}

}  // namespace brindlex::test
