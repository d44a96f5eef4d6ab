/*
 * Serves a small GitHub-like REST API from maps of users and repositories. A test fills the maps,
 * then the HTTP stub passes each request to answer() on its server thread, which reads or changes
 * the same maps. A ref leads to a commit sha, the commit to a tree sha, and the tree to a full map
 * of paths to contents. One mutex guards these maps; the private helpers expect their caller to
 * hold it.
 */
#include "support/github_api_standin.hpp"

#include <openssl/sha.h>

#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brindlex::test {
namespace {

using json = nlohmann::json;

std::string sha1(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Cuts at slashes first and decodes afterwards, so an escaped slash stays inside its piece:
// "/a%2Fb/c" gives "", "a/b" and "c". A piece with a malformed escape is kept as sent.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto at = s.find('/');
    auto piece = s.substr(0, at);
    auto decoded = boost::urls::make_pct_string_view(piece);
    out.push_back(decoded ? decoded->decode() : std::string(piece));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

StubResponse message(unsigned status, const std::string& text) {
  return StubResponse::json(status, json{{"message", text}}.dump());
}

}  // namespace

// The server starts inside this initializer. That works because stub_ is declared last: the mutex
// and maps exist before the first request, and on destruction the server thread ends before they
// go.
ApiGithub::ApiGithub() : stub_([this](const StubRequest& r) { return answer(r); }) {}

void ApiGithub::add_user(const std::string& token, const std::string& login) {
  std::lock_guard lock(mutex_);
  users_[token] = login;
}

// The map yields paths in sorted order, so equal files give the same sha however they were added.
// The text must be built before files is moved away.
std::string ApiGithub::store_tree(Repo& repo, Files files) {
  std::string text = "tree";
  for (const auto& [path, content] : files) text += "\n" + path + "\0" + sha1(content);
  std::string sha = sha1(text);
  repo.trees[sha] = std::move(files);
  return sha;
}

std::string ApiGithub::store_commit(Repo& repo, Commit commit) {
  // The number of commits stored so far is part of the text, so commits with the same tree,
  // parents and message still get different shas.
  std::string sha = sha1(fmt::format("commit {} {} {} {}", commit.tree, fmt::join(commit.parents, ","), commit.message,
                                     repo.commits.size()));
  repo.commits[sha] = std::move(commit);
  return sha;
}

void ApiGithub::add_repo(const std::string& owner, const std::string& repo, std::optional<Files> files) {
  std::lock_guard lock(mutex_);
  Repo& r = repos_[owner + "/" + repo];
  if (files) r.refs["heads/main"] = store_commit(r, Commit{store_tree(r, *files), {}, "Initial commit"});
}

void ApiGithub::add_tag(const std::string& owner, const std::string& repo, const std::string& tag) {
  std::lock_guard lock(mutex_);
  Repo& r = repos_.at(owner + "/" + repo);
  r.refs["tags/" + tag] = r.refs.at("heads/main");
}

void ApiGithub::push(const std::string& owner, const std::string& repo, const Files& changes) {
  std::lock_guard lock(mutex_);
  push_locked(repos_.at(owner + "/" + repo), changes);
}

void ApiGithub::push_before_next_update(const std::string& owner, const std::string& repo, Files changes) {
  std::lock_guard lock(mutex_);
  pending_push_.emplace(owner + "/" + repo, std::move(changes));
}

// Expects mutex_ to be held: answer() calls this in mid-request, and one thread cannot lock a
// std::mutex twice. The changes are laid over a copy of main's tree, so they add or replace files
// but cannot remove one.
void ApiGithub::push_locked(Repo& r, const Files& changes) {
  const std::string head = r.refs.at("heads/main");
  Files files = r.trees.at(r.commits.at(head).tree);
  for (const auto& [p, c] : changes) files[p] = c;
  r.refs["heads/main"] = store_commit(r, Commit{store_tree(r, files), {head}, "elsewhere"});
}

ApiGithub::Files ApiGithub::files(const std::string& owner, const std::string& repo) const {
  std::lock_guard lock(mutex_);
  const Repo& r = repos_.at(owner + "/" + repo);
  return r.trees.at(r.commits.at(r.refs.at("heads/main")).tree);
}

std::vector<std::string> ApiGithub::tags(const std::string& owner, const std::string& repo) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [ref, sha] : repos_.at(owner + "/" + repo).refs)
    if (ref.starts_with("tags/")) out.push_back(ref.substr(5) + "@" + sha);
  return out;
}

std::string ApiGithub::head(const std::string& owner, const std::string& repo) const {
  std::lock_guard lock(mutex_);
  return repos_.at(owner + "/" + repo).refs.at("heads/main");
}

std::string ApiGithub::commit_message(const std::string& owner, const std::string& repo, const std::string& sha) const {
  std::lock_guard lock(mutex_);
  return repos_.at(owner + "/" + repo).commits.at(sha).message;
}

bool ApiGithub::has_repo(const std::string& owner, const std::string& repo) const {
  std::lock_guard lock(mutex_);
  return repos_.contains(owner + "/" + repo);
}

// Walks back from `of` through its parents, depth first. A commit counts as its own ancestor, so
// setting a ref to the sha it already has passes. The recursion ends because parents must be
// stored before their child, which rules out cycles.
bool ApiGithub::is_ancestor(const Repo& repo, const std::string& ancestor, const std::string& of) const {
  if (ancestor == of) return true;
  auto it = repo.commits.find(of);
  if (it == repo.commits.end()) return false;
  for (const auto& p : it->second.parents)
    if (is_ancestor(repo, ancestor, p)) return true;
  return false;
}

// Holds the mutex for the whole request, so a test cannot see half an update. For
// /repos/lab/hub/git/ref/heads/main the key is "lab/hub", rest begins at "git", and joined(2)
// gives "heads/main". The token is checked before the path, so an unknown path without a known
// token answers 401, not 404.
StubResponse ApiGithub::answer(const StubRequest& request) {
  std::lock_guard lock(mutex_);
  const auto p = split(request.path());  // "", ...
  const std::string& m = request.method;
  auto auth = request.header("Authorization");
  std::optional<std::string> login;
  if (auth && auth->starts_with("Bearer ")) {
    auto u = users_.find(auth->substr(7));
    if (u != users_.end()) login = u->second;
  }
  if (!login) return message(401, "Bad credentials");
  // With exceptions off, malformed JSON gives a discarded value instead of throwing. Since value()
  // throws on anything but an object, the git branches test is_object() first.
  json body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);

  if (m == "GET" && p.size() == 2 && p[1] == "user") return StubResponse::json(200, json{{"login", *login}}.dump());
  if (m == "POST" && p.size() == 3 && p[1] == "user" && p[2] == "repos") {
    const std::string key = *login + "/" + body.value("name", "");
    if (refuse_creation_ || repos_.contains(key)) return message(422, "name already exists on this account");
    Repo& r = repos_[key];
    if (body.value("auto_init", false))
      r.refs["heads/main"] = store_commit(r, Commit{store_tree(r, {{"README.md", "# " + body.value("name", "") + "\n"}}), {}, "Initial commit"});
    return StubResponse::json(201, json{{"full_name", key}}.dump());
  }
  if (p.size() < 4 || p[1] != "repos") return message(404, "Not Found");
  auto found = repos_.find(p[2] + "/" + p[3]);
  if (found == repos_.end()) return message(404, "Not Found");
  Repo& repo = found->second;
  if (m == "GET" && p.size() == 4) return StubResponse::json(200, json{{"full_name", found->first}}.dump());
  std::vector<std::string> rest(p.begin() + 4, p.end());
  auto joined = [&](std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < rest.size(); ++i) s += (i > from ? "/" : "") + rest[i];
    return s;
  };

  if (rest.size() >= 2 && rest[0] == "contents" && m == "GET") {
    auto head = repo.refs.find("heads/main");
    if (head == repo.refs.end()) return message(404, "Not Found");
    // The at() calls rely on a rule kept throughout: a ref is set only to a stored commit, a
    // commit names a stored tree, and neither is ever erased.
    const auto& files = repo.trees.at(repo.commits.at(head->second).tree);
    auto f = files.find(joined(1));
    if (f == files.end()) return message(404, "Not Found");
    return StubResponse::text(200, f->second);
  }
  if (rest.size() < 2 || rest[0] != "git") return message(404, "Not Found");
  const std::string& kind = rest[1];

  if (kind == "ref" && m == "GET") {  // git/ref/heads/main
    auto ref = repo.refs.find(joined(2));
    if (ref == repo.refs.end()) return message(404, "Not Found");
    return StubResponse::json(200, json{{"ref", "refs/" + ref->first}, {"object", {{"sha", ref->second}, {"type", "commit"}}}}.dump());
  }
  if (kind == "refs" && m == "PATCH") {  // git/refs/heads/main
    // The staged push runs once, before the fast-forward check. Say main is at A and the client
    // sends B with parent A: the push moves main to C, also on A, and C is not an ancestor of B,
    // so the answer is 422. A retry built on C passes. A push staged for another repository stays
    // pending.
    if (pending_push_ && pending_push_->first == found->first) {
      push_locked(repo, pending_push_->second);
      pending_push_.reset();
    }
    auto ref = repo.refs.find(joined(2));
    const std::string sha = body.is_object() ? body.value("sha", "") : "";
    if (ref == repo.refs.end()) return message(422, "Reference does not exist");
    if (!repo.commits.contains(sha)) return message(422, "Object does not exist");
    if (!is_ancestor(repo, ref->second, sha)) return message(422, "Update is not a fast forward");
    ref->second = sha;
    return StubResponse::json(200, json{{"ref", "refs/" + ref->first}, {"object", {{"sha", sha}}}}.dump());
  }
  if (kind == "refs" && m == "POST") {
    const std::string ref = body.is_object() ? body.value("ref", "") : "";
    const std::string sha = body.is_object() ? body.value("sha", "") : "";
    // Requests carry the full name, while the map's keys leave out "refs/": "refs/tags/v1" is
    // stored as "tags/v1".
    if (!ref.starts_with("refs/") || !repo.commits.contains(sha)) return message(422, "Invalid request");
    if (refuse_refs_ || repo.refs.contains(ref.substr(5))) return message(422, "Reference already exists");
    repo.refs[ref.substr(5)] = sha;
    return StubResponse::json(201, json{{"ref", ref}, {"object", {{"sha", sha}}}}.dump());
  }
  if (kind == "refs" && m == "DELETE") {
    if (repo.refs.erase(joined(2)) == 0) return message(422, "Reference does not exist");
    return StubResponse{204, {}, ""};
  }
  if (kind == "matching-refs" && m == "GET") {
    const std::string prefix = joined(2);
    json out = json::array();
    // A plain prefix test: "tags/v1" also finds "tags/v10". No match gives an empty array, not a
    // 404.
    for (const auto& [ref, sha] : repo.refs)
      if (ref.starts_with(prefix)) out.push_back({{"ref", "refs/" + ref}, {"object", {{"sha", sha}}}});
    return StubResponse::json(200, out.dump());
  }
  if (kind == "commits" && m == "GET" && rest.size() == 3) {
    auto c = repo.commits.find(rest[2]);
    if (c == repo.commits.end()) return message(404, "Not Found");
    return StubResponse::json(200, json{{"sha", c->first}, {"tree", {{"sha", c->second.tree}}}, {"message", c->second.message}}.dump());
  }
  if (kind == "commits" && m == "POST") {
    if (!body.is_object() || !body.contains("tree") || !repo.trees.contains(body.value("tree", "")))
      return message(422, "Tree SHA does not exist");
    Commit c{body["tree"], {}, body.value("message", "")};
    for (const auto& parent : body.value("parents", json::array())) {
      if (!parent.is_string() || !repo.commits.contains(parent)) return message(422, "Parent SHA does not exist");
      c.parents.push_back(parent);
    }
    return StubResponse::json(201, json{{"sha", store_commit(repo, std::move(c))}}.dump());
  }
  if (kind == "trees" && m == "POST") {
    if (!body.is_object() || !body.contains("tree") || !body["tree"].is_array()) return message(422, "Invalid tree info");
    Files files;
    const std::string base = body.value("base_tree", "");
    if (!base.empty()) {
      auto b = repo.trees.find(base);
      if (b == repo.trees.end()) return message(422, "Invalid tree info");
      // Works on a copy, so the stored base tree stays as it was while the entries below add or
      // replace single paths.
      files = b->second;
    }
    for (const auto& e : body["tree"]) {
      // Only regular files with inline content are taken, and one bad entry refuses the request
      // before anything is stored.
      if (!e.is_object() || e.value("mode", "") != "100644" || e.value("type", "") != "blob" || !e.contains("content"))
        return message(422, "Invalid tree info");
      files[e.value("path", "")] = e.value("content", "");
    }
    return StubResponse::json(201, json{{"sha", store_tree(repo, std::move(files))}}.dump());
  }
  if (kind == "trees" && m == "GET") {  // git/trees/{ref}?recursive=1
    // The name is looked up as a branch only, so a tag or commit sha gives 404. The query is not
    // read: the listing always covers all depths.
    auto ref = repo.refs.find("heads/" + joined(2));
    if (ref == repo.refs.end()) return message(404, "Not Found");
    const std::string tree_sha = repo.commits.at(ref->second).tree;
    json entries = json::array();
    std::map<std::string, bool> dirs;
    for (const auto& [path, content] : repo.trees.at(tree_sha)) {
      // Folders are not stored, so they are derived from the slashes in each path: "a/b/c.txt"
      // yields "a" and "a/b". The map drops repeats.
      for (auto at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) dirs[path.substr(0, at)] = true;
      entries.push_back({{"path", path}, {"type", "blob"}, {"sha", sha1(content)}});
    }
    // A folder's sha comes from its path alone, so it stays the same when files inside it change.
    for (const auto& [d, _] : dirs) entries.push_back({{"path", d}, {"type", "tree"}, {"sha", sha1(d)}});
    return StubResponse::json(200, json{{"sha", tree_sha}, {"tree", entries}, {"truncated", false}}.dump());
  }
  return message(404, "Not Found");
}

}  // namespace brindlex::test
