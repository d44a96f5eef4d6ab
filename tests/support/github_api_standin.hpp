#pragma once
// GitHub's REST API for the upload and publish tests, held in memory: /user, repositories and
// their creation, the git data API (refs with the fast-forward check, commits, trees with a base
// tree), recursive tree listings, contents of the default branch, matching-refs and tag refs.
// Every request is recorded (HttpStub). Shas are SHA-1 of the object's text, as git computes
// shas from content, so equal trees get equal shas.
//
//   test::ApiGithub gh;
//   gh.add_user("tok", "lab");
//   gh.add_repo("lab", "hub", {{"README.md", "# hub\n"}});  // one commit on main
//   set_github_bases_for_testing(gh.base_url(), gh.base_url() + "/raw");
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_stub.hpp"

namespace brindlex::test {

class ApiGithub {
 public:
  using Files = std::map<std::string, std::string>;  // path -> content

  ApiGithub();
  void add_user(const std::string& token, const std::string& login);
  // A repository whose main branch holds one commit with `files` (none: no main branch).
  void add_repo(const std::string& owner, const std::string& repo, std::optional<Files> files);
  void add_tag(const std::string& owner, const std::string& repo, const std::string& tag);
  // Moves main to a new commit with `files` changed, as another writer would.
  void push(const std::string& owner, const std::string& repo, const Files& changes);

  // The next reference update first finds main moved by another writer.
  void push_before_next_update(const std::string& owner, const std::string& repo, Files changes);
  // Repository creation answers 422 from now on.
  void refuse_repo_creation() { std::lock_guard lock(mutex_); refuse_creation_ = true; }
  // Creating a reference answers 422 "Reference already exists" from now on.
  void refuse_ref_creation() { std::lock_guard lock(mutex_); refuse_refs_ = true; }

  // The files on main, the tag names, whether the repository exists.
  Files files(const std::string& owner, const std::string& repo) const;
  std::vector<std::string> tags(const std::string& owner, const std::string& repo) const;
  std::string head(const std::string& owner, const std::string& repo) const;
  std::string commit_message(const std::string& owner, const std::string& repo, const std::string& sha) const;
  bool has_repo(const std::string& owner, const std::string& repo) const;

  std::string base_url() const { return stub_.base_url(); }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  void clear_requests() { stub_.clear_requests(); }
  void stop() { stub_.stop(); }

 private:
  struct Commit {
    std::string tree;
    std::vector<std::string> parents;
    std::string message;
  };
  struct Repo {
    std::map<std::string, std::string> refs;  // "heads/main", "tags/x" -> commit
    std::map<std::string, Commit> commits;
    std::map<std::string, Files> trees;
  };
  StubResponse answer(const StubRequest& request);
  std::string store_tree(Repo& repo, Files files);
  std::string store_commit(Repo& repo, Commit commit);
  bool is_ancestor(const Repo& repo, const std::string& ancestor, const std::string& of) const;

  void push_locked(Repo& repo, const Files& changes);
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, Files>> pending_push_;
  bool refuse_creation_ = false;
  bool refuse_refs_ = false;
  std::map<std::string, std::string> users_;  // token -> login
  std::map<std::string, Repo> repos_;         // "owner/repo"
  HttpStub stub_;
};

}  // namespace brindlex::test
