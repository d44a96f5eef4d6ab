#pragma once
// GitHub's read side for tests, answered from real git repositories on this machine: the
// recursive tree of a ref and blobs (REST API) and raw files (byte ranges too), with the shas git itself computes, so what a
// client is shown can be held against what `git clone` of the same repository gives.
//
//   test::GitGithub gh;                        // an HttpStub inside
//   gh.add_repo("lab", "demo", "/home/x/t/y/demo.git");
//   set_github_bases_for_testing(gh.base_url(), gh.base_url() + "/raw");
//   gh.requests();                             // every request, in order
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/http_stub.hpp"

namespace brindlex::test {

class GitGithub {
 public:
  GitGithub();
  // Serves owner/repo from the bare repository at `git_dir` (on this machine).
  void add_repo(const std::string& owner, const std::string& repo, const std::string& git_dir);
  // Answers the tree of `ref` with this root sha instead of git's (a stand-in for a moved ref).
  void override_tree_sha(std::string sha);

  // How often each file was read from the raw endpoint (path inside the repository).
  std::map<std::string, int> raw_reads() const;

  std::string base_url() const { return stub_.base_url(); }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  void clear_requests() { stub_.clear_requests(); }

 private:
  StubResponse answer(const StubRequest& request);
  mutable std::mutex mutex_;
  std::map<std::string, std::string> repos_;  // "owner/repo" -> git dir
  std::optional<std::string> tree_sha_;
  std::map<std::string, int> raw_reads_;
  HttpStub stub_;
};

// "%2F" and the like decoded.
std::string percent_decode(std::string_view text);

}  // namespace brindlex::test
