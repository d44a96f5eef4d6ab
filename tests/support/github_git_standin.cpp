/*
 * Answers tree, blob and raw file requests by running git on repositories that a test has
 * registered. The HTTP stub calls answer() on its server thread, which finds the git directory
 * from the path, runs git and turns the output into the reply. An unknown ref, sha or path shows
 * up as a failed git command and becomes a 404. One mutex guards the repository map, read counts
 * and sha override, and is held while git runs.
 */
#include "support/github_git_standin.hpp"

#include <boost/url/pct_string_view.hpp>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <sstream>

#include "base/base64.hpp"

#include "support/test_host.hpp"

namespace brindlex::test {
namespace {

// args goes into the shell command as it is, so callers must quote whatever comes from a request.
// Error text is dropped; callers go by the exit status.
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

// Both ends must be given: "bytes=4-" answers 416. With 10 bytes, "bytes=4-99" is cut to last = 9
// and sends 6 bytes as "bytes 4-9/10". The test of first against the size also refuses empty
// files, so size() - 1 cannot wrap below.
StubResponse ranged(const std::string& bytes, const std::string& range) {
  unsigned long long first = 0, last = 0;
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || first > last || first >= bytes.size())
    return StubResponse::text(416, "");
  last = std::min<unsigned long long>(last, bytes.size() - 1);
  auto response = StubResponse::text(206, bytes.substr(first, last - first + 1));
  response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                     std::to_string(bytes.size()));
  return response;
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

std::map<std::string, int> GitGithub::raw_reads() const {
  std::lock_guard lock(mutex_);
  return raw_reads_;
}

// Stays in force for later tree requests to every repository; only the top sha changes, the
// entries remain git's own.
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
    // The ^{tree} suffix leads from a branch, tag or commit to its root tree, whose sha is
    // reported at the top of the answer.
    auto root = git(repo->second, "rev-parse --verify -q " + quote_word(ref + "^{tree}"));
    if (root.status != 0) return not_found;
    // NUL-separated, so that names holding a line feed come back whole.
    auto listing = git(repo->second, "ls-tree -r -t -l -z --full-tree " + quote_word(ref));
    nlohmann::json tree = nlohmann::json::array();
    for (const std::string& line : split(listing.output, '\0')) {
      // "<mode> <type> <sha> <size>\t<path>", the size "-" for a folder
      auto tab = line.find('\t');
      std::istringstream meta(line.substr(0, tab));
      std::string mode, type, sha, size;
      // The output ends with a NUL, so the last piece is empty; having no tab, it is skipped here.
      if (tab == std::string::npos || !(meta >> mode >> type >> sha >> size)) continue;
      nlohmann::json entry{{"path", line.substr(tab + 1)}, {"mode", mode}, {"type", type}, {"sha", sha}};
      // Only blobs have a numeric size; std::stoull would throw on "-".
      if (type == "blob") entry["size"] = std::stoull(size);
      tree.push_back(std::move(entry));
    }
    std::string sha = root.output.substr(0, root.output.find('\n'));
    if (tree_sha_) sha = *tree_sha_;
    return StubResponse::json(200, nlohmann::json{{"sha", sha}, {"tree", tree}, {"truncated", false}}.dump());
  }

  // /repos/{o}/{r}/git/blobs/{sha}: the bytes as Base64, lines of 60 as GitHub writes them.
  if (parts.size() == 7 && parts[1] == "repos" && parts[4] == "git" && parts[5] == "blobs") {
    auto repo = repos_.find(parts[2] + "/" + parts[3]);
    if (repo == repos_.end()) return not_found;
    auto bytes = git(repo->second, "cat-file blob " + quote_word(parts[6]));
    if (bytes.status != 0) return not_found;
    // An encoding of 136 characters gives lines of 60, 60 and 16, each ending in a line feed. The
    // size reported below counts the decoded bytes.
    std::string encoded = base64_encode(bytes.output), lines;
    for (std::size_t i = 0; i < encoded.size(); i += 60) lines += encoded.substr(i, 60) + "\n";
    return StubResponse::json(200, nlohmann::json{{"sha", parts[6]}, {"size", bytes.output.size()},
                                                  {"content", lines}, {"encoding", "base64"}}.dump());
  }

  // /raw/{o}/{r}/{ref...}/{path...}: the longest ref of the repository that matches; a
  // "Range: bytes=a-b" is answered 206 with those bytes, as GitHub's raw host does.
  if (parts.size() >= 6 && parts[1] == "raw") {
    auto repo = repos_.find(parts[2] + "/" + parts[3]);
    if (repo == repos_.end()) return not_found;
    std::vector<std::string> rest;
    for (std::size_t i = 4; i < parts.size(); ++i) rest.push_back(percent_decode(parts[i]));
    // For feature/x/src/a.txt, n = 3 tries ref "feature/x/src" with file "a.txt" and fails; n = 2
    // tries "feature/x" with "src/a.txt" and is served. Starting at size - 1 leaves the file at
    // least one segment, and stopping at 1 does the same for the ref.
    for (std::size_t n = rest.size() - 1; n >= 1; --n) {
      std::string ref, file;
      for (std::size_t i = 0; i < rest.size(); ++i) (i < n ? ref : file) += (i == 0 || i == n ? "" : "/") + rest[i];
      auto shown = git(repo->second, "cat-file blob " + quote_word(ref + ":" + file));
      if (shown.status != 0) continue;
      // Counted before the range is looked at, so each partial read adds one, even if it ends in
      // 416.
      ++raw_reads_[file];
      if (auto range = request.header("Range")) return ranged(shown.output, *range);
      return StubResponse::text(200, shown.output);
    }
    return StubResponse::text(404, "404: Not Found");
  }
  return not_found;
}

}  // namespace brindlex::test
