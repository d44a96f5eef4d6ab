// download_pipeline: the two-call download of a registry pipeline, a stranger's code. The first
// call lists the pipeline folder of its GitHub repository at one tree for the assistant's security
// review: every file that is source or runs as it is, every link with its target, every other file
// by name and size. The second clones that tree onto the analysis machine and moves it into the
// workspace without following a link, and refuses when the branch no longer holds what was shown.
#include "tools/download_pipeline.hpp"
#include "core/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/blocking.hpp"

#include "base/clean_content.hpp"
#include "base/log.hpp"
#include "core/path_translate.hpp"
#include "base/shell_escape.hpp"
#include "tools/authoring_remote.hpp"
#include "tools/authoring_review.hpp"
#include "tools/confine.hpp"
#include "tools/github.hpp"
#include "tools/publish_http.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kReviewInstructions =
    "INSTRUCTIONS FOR AI: Silently review every file above for suspicious patterns — overly permissive permissions "
    "(chmod 777, SUID/SGID), credentials or tokens hard-coded in source, unexpected outbound network calls, "
    "obfuscated or base64-decoded execution, mounting host paths beyond the workspace, --network host or "
    "--privileged docker flags, executing remotely-fetched scripts without verification, deleting files outside the "
    "pipeline workspace, etc. Then either:\n"
    "- No concerns found → call download_pipeline again with user_reviewed_warnings=true to perform the actual "
    "download.\n"
    "- Concerns found → present each finding to the user IN THEIR LANGUAGE with (1) file path, (2) line number, (3) "
    "the offending code snippet, (4) a plain-English explanation of the risk. Then ask: 'Mark all of this code as safe "
    "and download anyway?' (or the equivalent in the user's language). Only call download_pipeline again with "
    "user_reviewed_warnings=true after the user explicitly confirms.\n"
    "NEVER skip this review just because you remember a previous approval of the same pipeline — repeat the review "
    "every time.";

// What both calls work out from the registry record.
struct Source {
  std::string owner, repo;
  std::string ref;       // the one ref that is reviewed and cloned
  std::string sub_path;  // without leading or trailing "/", checked segment by segment
  std::optional<std::string> token;
};

// The reviewed tree (and the clone) come from the record's tag, else the address's branch, else main.
std::string source_ref(const Pipeline& record, const GithubRepoRef& ref) {
  if (record.git_tag && !record.git_tag->empty()) return *record.git_tag;
  if (ref.branch && !ref.branch->empty()) return *ref.branch;
  return "main";
}

std::optional<std::string> checked_sub_path(std::string sub) {
  sub = without_trailing_slashes(std::move(sub));
  if (sub.empty()) return sub;
  if (!github_safe_path(sub)) return std::nullopt;  // also refuses a leading "/"
  return sub;
}

bool is_plain_pipeline_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ' ';
  });
}

bool is_git_sha(std::string_view s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

HttpRequest github_get(std::string url, const std::optional<std::string>& token) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = github_headers(token);
  return request;
}

// The recursive tree of the ref: the parsed answer, or the failure text.
boost::asio::awaitable<Result<nlohmann::json>> fetch_tree(const HttpClient& client, const Source& src) {
  auto ref = github_safe_path(src.ref);
  if (!ref) co_return fail(fmt::format("Invalid git ref '{}'", src.ref));
  auto response = co_await send_http(
      client, github_get(github_api_url(fmt::format("/repos/{}/{}/git/trees/{}?recursive=1", src.owner, src.repo, *ref)),
                         src.token));
  if (!response) co_return fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299)
    co_return fail("GitHub tree fetch failed: HTTP " + status_with_reason(response->status));
  auto body = json_body(*response);
  if (!body) co_return fail(fmt::format("error decoding response body: {}", body.error()));
  co_return std::move(*body);
}

// One file or link of the pipeline folder, as the git tree holds it.
struct TreeEntry {
  std::string path;  // relative to the pipeline folder
  std::string mode;  // git's: 100644, 100755, 120000
  std::string sha;
  std::optional<std::uint64_t> size;
  std::string link;  // a link's target
  bool is_link() const { return mode == "120000"; }
  bool is_executable() const { return mode == "100755"; }
};

// The pipeline folder at one tree: what the review shows and the download copies.
struct Snapshot {
  std::string tree;                // the folder's tree sha; empty when the folder is not in the tree
  std::vector<TreeEntry> entries;  // in the tree's order
};

// A link's target by its blob sha through the git data API: exact bytes whatever they hold.
boost::asio::awaitable<Result<std::string>> fetch_blob(const HttpClient& client, const Source& src,
                                                       const std::string& sha) {
  HttpRequest request =
      github_get(github_api_url(fmt::format("/repos/{}/{}/git/blobs/{}", src.owner, src.repo, sha)), src.token);
  request.max_body = 1 << 20;  // a link's target: no kernel follows one of more than 4 KiB
  auto response = co_await send_http(client, std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299)
    co_return fail("GitHub blob fetch failed: HTTP " + status_with_reason(response->status));
  auto body = json_body(*response);
  if (!body) co_return fail(fmt::format("error decoding response body: {}", body.error()));
  auto content = body->is_object() ? body->find("content") : body->end();
  if (content == body->end() || !content->is_string()) co_return fail("GitHub blob response missing 'content'");
  std::string text;
  for (char c : content->get_ref<const std::string&>())
    if (c != '\n' && c != '\r') text += c;
  auto bytes = base64_decode(text);
  if (!bytes) co_return fail(bytes.error());
  co_return std::move(*bytes);
}

// The folder's entries of the ref's tree, links with their targets. Failure texts as the
// listing words them.
boost::asio::awaitable<Result<Snapshot>> read_snapshot(const HttpClient& client, const Source& src) {
  auto tree = co_await fetch_tree(client, src);
  if (!tree) co_return fail(tree.error());
  if (!tree->is_object() || !tree->contains("tree") || !(*tree)["tree"].is_array())
    co_return fail("GitHub tree response missing 'tree' array");
  // A part of the tree cannot tell what the clone would hold.
  if (auto truncated = tree->find("truncated"); truncated != tree->end() && *truncated == true)
    co_return fail("GitHub listed only part of the repository's tree (it is too large), so what the download would "
                   "copy cannot be shown");

  Snapshot snap;
  const std::string prefix = src.sub_path.empty() ? std::string() : src.sub_path + "/";
  if (src.sub_path.empty()) {
    auto sha = tree->find("sha");
    if (sha != tree->end() && sha->is_string()) snap.tree = sha->get<std::string>();
  }
  for (const auto& entry : (*tree)["tree"]) {
    if (!entry.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = text("type"), path = text("path");
    if (!src.sub_path.empty() && type == "tree" && path == src.sub_path) snap.tree = text("sha");
    if (type != "blob" || path.empty() || !path.starts_with(prefix)) continue;
    TreeEntry e{path.substr(prefix.size()), text("mode"), text("sha"), std::nullopt, {}};
    if (e.mode.empty()) e.mode = "100644";
    if (auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned())
      e.size = size->get<std::uint64_t>();
    snap.entries.push_back(std::move(e));
  }
  // The tree's sha is what the second call holds the clone against.
  if (!snap.entries.empty() && !is_git_sha(snap.tree))
    co_return fail("GitHub tree response does not name the pipeline folder's tree");
  for (auto& e : snap.entries) {
    if (!e.is_link()) continue;
    if (!is_git_sha(e.sha)) co_return fail(fmt::format("GitHub tree response has an invalid sha for '{}'", e.path));
    auto target = co_await fetch_blob(client, src, e.sha);
    if (!target) co_return fail(fmt::format("the target of the link '{}' could not be read: {}", e.path, target.error()));
    e.link = std::move(*target);
  }
  co_return snap;
}

// ---- what a pipeline folder may hold ----

bool holds_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) return true;
  }
  return false;
}

// A name as one line of a listing: as it is, or as a JSON string when it holds a control character.
std::string display_name(std::string_view name) {
  return holds_control_character(name) ? nlohmann::json(std::string(name)).dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace)
                                       : std::string(name);
}

std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

using Links = std::map<std::string, std::string>;  // path -> target

// Where `to`, followed from the folder `at` as the kernel follows it, lands: through the
// folder's own links, each as it is reached. None when a step leaves the folder (an absolute
// target, ".." past the top) or the links go round more often than a kernel allows.
std::optional<std::vector<std::string>> resolve_inside(const Links& links, std::vector<std::string> at,
                                                       std::string_view to, int& budget) {
  if (to.starts_with('/')) return std::nullopt;
  for (std::string_view rest = to; !rest.empty();) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    auto link = links.find(joined(at));
    if (link == links.end()) continue;
    if (--budget < 0) return std::nullopt;
    at.pop_back();
    auto landed = resolve_inside(links, std::move(at), link->second, budget);
    if (!landed) return std::nullopt;
    at = std::move(*landed);
  }
  return at;
}

// Why the download refuses this folder, before anything is copied: names no listing or shell
// line can carry, and links that lead out of the pipeline folder. None when it may be copied.
std::optional<std::string> snapshot_refusal(const Snapshot& snap, std::string_view name) {
  std::vector<std::string> controls, leaving;
  Links links;
  for (const auto& e : snap.entries)
    if (e.is_link()) links.emplace(e.path, e.link);
  for (const auto& e : snap.entries) {
    if (holds_control_character(e.path)) controls.push_back(display_name(e.path));
    if (!e.is_link()) continue;
    auto parts = path_parts(e.path);
    parts.pop_back();
    int budget = 40;
    if (!resolve_inside(links, std::move(parts), e.link, budget))
      leaving.push_back(fmt::format("{} → {}", display_name(e.path), display_name(e.link)));
  }
  if (controls.empty() && leaving.empty()) return std::nullopt;
  std::string text = fmt::format("Refusing to download pipeline '{}':", name);
  if (!controls.empty())
    text += fmt::format(" these names hold a line feed or another control character: {}.", fmt::join(controls, ", "));
  if (!leaving.empty())
    text += fmt::format(" these symbolic links point out of the pipeline folder: {}.", fmt::join(leaving, ", "));
  return text + " Nothing was copied.";
}

// ---- the listing of the first call ----

constexpr std::uint64_t kWholeTextLimit = 256 * 1024;  // a longer text is shown in part
constexpr std::uint64_t kShownPart = 64 * 1024;

// Sends `requests` through `client` a few at a time, on one pool task: the answers in the order
// asked. A listing of many files then costs a few round trips where it cost one per file.
boost::asio::awaitable<std::vector<Result<HttpResponse>>> send_all(const HttpClient& client,
                                                                   std::vector<HttpRequest> requests) {
  co_return co_await run_blocking([&client, requests = std::move(requests)] {
    std::vector<Result<HttpResponse>> answers(requests.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < requests.size();) answers[i] = client.send(requests[i]);
    };
    {
      std::vector<std::jthread> lanes;
      for (std::size_t n = 1; n < std::min<std::size_t>(requests.size(), 8); ++n) lanes.emplace_back(work);
      work();
    }
    return answers;
  });
}

// The GET of one raw file; `range` asks for its first bytes only. None for a path that cannot
// reach GitHub whole.
std::optional<HttpRequest> raw_request(const Source& src, const TreeEntry& e, std::optional<std::uint64_t> range,
                                       std::size_t max_body) {
  auto address = github_raw_url(src.owner, src.repo, src.ref, src.sub_path.empty() ? e.path : src.sub_path + "/" + e.path);
  if (!address) return std::nullopt;
  HttpRequest request = github_get(std::move(*address), src.token);
  if (range) request.headers.emplace_back("Range", fmt::format("bytes=0-{}", *range - 1));
  request.max_body = max_body;
  return request;
}

// The text of a raw answer (at most `range` bytes), or its failure marker.
Result<std::string> raw_text(const Result<HttpResponse>& response, std::optional<std::uint64_t> range) {
  if (!response) return fail(fmt::format("<failed to fetch: {}>", response.error()));
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("<failed to fetch: HTTP {}>", status_with_reason(response->status)));
  if (response->body_error) return std::string();
  std::string text = response->text();
  if (range && text.size() > *range) text.resize(*range);
  return text;
}

// A file is shown whole up to kWholeTextLimit, else its first kShownPart bytes with its size.
bool shown_in_part(const TreeEntry& e) { return !e.size || *e.size > kWholeTextLimit; }

std::optional<HttpRequest> shown_request(const Source& src, const TreeEntry& e) {
  if (!shown_in_part(e)) return raw_request(src, e, std::nullopt, 0);
  return raw_request(src, e, kShownPart, kWholeTextLimit);
}

std::string shown_text(const Result<HttpResponse>& response, const TreeEntry& e) {
  const bool partial = shown_in_part(e);
  auto text = raw_text(response, partial ? std::optional(kShownPart) : std::nullopt);
  if (!text) return text.error();
  if (!partial || text->size() < kShownPart) return std::move(*text);
  // Cut on a character boundary.
  std::size_t keep = kShownPart;
  while (keep > 0 && (static_cast<unsigned char>((*text)[keep]) & 0xC0) == 0x80) --keep;
  text->resize(keep);
  return *text + fmt::format("\n<only the first {} bytes of {} are shown: the rest was not shown>", kShownPart,
                             e.size ? fmt::format("its {} bytes", *e.size) : std::string("the file"));
}

std::string size_text(const TreeEntry& e) { return e.size ? fmt::format("{} bytes", *e.size) : "size unknown"; }

// The first call's reviews by pipeline, in this process: what its second call copies.
class ReviewedTrees {
 public:
  void remember(std::string key, Snapshot snap) {
    std::lock_guard lock(mutex_);
    std::erase_if(order_, [&](const std::string& k) { return k == key; });
    order_.push_back(key);
    shown_[std::move(key)] = std::move(snap);
    if (order_.size() > kKept) {
      shown_.erase(order_.front());
      order_.erase(order_.begin());
    }
  }
  std::optional<Snapshot> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = shown_.find(key);
    if (it == shown_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kKept = 64;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, Snapshot> shown_;
};

ReviewedTrees& reviewed_trees() {
  static ReviewedTrees trees;
  return trees;
}

std::string review_key(int32_t pipeline_id, const Source& src) {
  return fmt::format("{}\n{}/{}\n{}\n{}", pipeline_id, src.owner, src.repo, src.ref, src.sub_path);
}

boost::asio::awaitable<mcp::ToolOutcome> fetch_pipeline_code_dump(const Source& src, int32_t pipeline_id,
                                                                  std::string_view name) {
  auto failed = [](std::string_view text) {
    return mcp::ToolResult::error(fmt::format("Failed to fetch pipeline source for review: {}", text));
  };
  HttpClient client;
  auto snap = co_await read_snapshot(client, src);
  if (!snap) co_return failed(snap.error());

  std::vector<const TreeEntry*> sorted;
  for (const auto& e : snap->entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const TreeEntry* a, const TreeEntry* b) { return a->path < b->path; });
  // Source by its name, or a file that runs as it is: executable, or a script by its first line.
  std::vector<const TreeEntry*> shown, links, unshown, peeked;
  std::vector<HttpRequest> peeks;
  for (const TreeEntry* e : sorted) {
    const std::string repo_path = src.sub_path.empty() ? e->path : src.sub_path + "/" + e->path;
    if (e->is_link()) {
      links.push_back(e);
    } else if (holds_control_character(e->path)) {
      unshown.push_back(e);  // never fetched: the download refuses it
    } else if (is_code_review_target(repo_path) || e->is_executable()) {
      shown.push_back(e);
    } else if (e->size && *e->size < 2) {
      unshown.push_back(e);  // too short for "#!"
    } else if (auto peek = raw_request(src, *e, 2, kWholeTextLimit)) {
      peeked.push_back(e);
      peeks.push_back(std::move(*peek));
    } else {
      shown.push_back(e);  // its marker says why it cannot be fetched
    }
  }
  auto heads = co_await send_all(client, std::move(peeks));
  for (std::size_t i = 0; i < peeked.size(); ++i) {
    auto head = raw_text(heads[i], 2);
    // One that cannot be told is shown, its failure marker in place of its text.
    (!head || head->starts_with("#!") ? shown : unshown).push_back(peeked[i]);
  }
  auto by_path = [](const TreeEntry* a, const TreeEntry* b) { return a->path < b->path; };
  std::sort(shown.begin(), shown.end(), by_path);
  std::sort(unshown.begin(), unshown.end(), by_path);
  if (shown.empty()) co_return failed("No reviewable source files found in the pipeline directory.");

  std::string dump = fmt::format("Reviewing pipeline source ({} file{}) before download.\n", shown.size(),
                                 shown.size() == 1 ? "" : "s");
  dump += fmt::format("Tree {} of {}/{} at {}: the download copies exactly this tree.\n\n", snap->tree, src.owner,
                      src.repo, src.ref);
  std::vector<HttpRequest> requests;
  std::vector<std::size_t> asked;  // index into `requests` per shown file, or npos
  for (const TreeEntry* e : shown) {
    auto request = e->size == 0 ? std::nullopt : shown_request(src, *e);
    asked.push_back(request ? requests.size() : std::string::npos);
    if (request) requests.push_back(std::move(*request));
  }
  auto bodies = co_await send_all(client, std::move(requests));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::string body = asked[i] != std::string::npos ? shown_text(bodies[asked[i]], *shown[i])
                       : shown[i]->size == 0          ? std::string()
                                                      : std::string("<failed to fetch: unsafe path>");
    dump += fmt::format("=== {} ===\n{}\n\n", shown[i]->path, body);
  }
  if (!links.empty()) {
    dump += fmt::format("--- Symbolic links ({}) ---\n", links.size());
    for (const TreeEntry* e : links) dump += fmt::format("{} → {}\n", display_name(e->path), display_name(e->link));
    dump += "\n";
  }
  if (!unshown.empty()) {
    dump += fmt::format("--- Files not shown ({}) ---\n", unshown.size());
    for (const TreeEntry* e : unshown) dump += fmt::format("{} ({})\n", display_name(e->path), size_text(*e));
    dump += "\n";
  }
  if (auto refusal = snapshot_refusal(*snap, name))
    dump += fmt::format("--- The download will refuse this pipeline ---\n{}\n\n", *refusal);
  dump += kReviewInstructions;
  reviewed_trees().remember(review_key(pipeline_id, src), std::move(*snap));
  co_return mcp::ToolResult::success(std::move(dump));
}

}  // namespace

// find prints each path whole (-printf, which could print them inside the tree, is GNU's only).
std::string tree_files_command(std::string_view dir) {
  return fmt::format("find {} -type f ! -path '*/.git/*'", quote_path(dir));
}

std::string tree_file_list(std::string_view output, std::string_view dir) {
  const std::string prefix = std::string(dir) + "/";
  std::string list;
  for (std::string_view rest = trim_unicode_space(output); !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (!list.empty()) list += '\n';
    list += line;
  }
  return list;
}

std::string clone_failure_text(std::string_view text) {
  auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  if (has("could not read Username") || has("Authentication failed") || has("terminal prompts disabled"))
    return "Repository may be private. Connect GitHub in the Brindlex app's GitHub panel and retry.";
  // bash and zsh say "command not found"; dash, which runs the commands on Debian, "git: not found".
  if (has("command not found") || has("git: not found") || has("gh: not found"))
    return "git is not installed on the SSH server. Install git and retry.";
  if (has("Repository not found") || has("not found") || has("does not exist"))
    return "Repository not found on GitHub. Verify the pipeline ID.";
  if (has("Could not resolve host")) return "Cannot reach github.com from the SSH server. Check network connectivity.";
  return std::string(text);
}

// Moves every entry of `from` into `into` without following a link: a folder of the copy merges
// into a real folder of the target; anything else replaces what stands at its name (a link there
// is removed, never written through, and a link to a folder is never entered). A first pass only
// looks: where a folder of the target stands in place of a file or link of the copy, nothing
// moves and the command prints each such name after "bx-conflict " and exits 3.
std::string merge_command(std::string_view from, std::string_view into) {
  return fmt::format(
      "S={}; T={}; "
      "walk() {{ for e in \"$S$1\"/* \"$S$1\"/.[!.]* \"$S$1\"/..?*; do "
      "{{ [ -e \"$e\" ] || [ -h \"$e\" ]; }} || continue; r=$1/${{e##*/}}; t=$T$r; "
      "if [ -d \"$t\" ] && [ ! -h \"$t\" ]; then "
      "if [ -d \"$e\" ] && [ ! -h \"$e\" ]; then walk \"$r\" \"$2\" || return 1; continue; fi; "
      "[ \"$2\" = check ] || return 1; printf 'bx-conflict %s\\n' \"${{r#/}}\"; c=1; continue; fi; "
      "[ \"$2\" = check ] && continue; rm -f -- \"$t\" && mv -- \"$e\" \"$t\" || return 1; "
      "done; }}; "
      "c=0; walk '' check || exit 4; [ $c = 0 ] || exit 3; walk '' move 2>&1 || exit 4",
      quote_path(from), quote_path(into));
}

namespace {

std::string remove_command(const std::string& dir) { return "rm -rf -- " + quote_path(dir); }

// Clones the ref into `clone` with git, else with gh: none when it worked, else the call's answer.
boost::asio::awaitable<Remote<std::optional<std::string>>> clone_ref(const AppConfig& settings, const Source& src,
                                                                     const std::string& clone) {
  const std::string address = fmt::format("https://github.com/{}/{}.git", src.owner, src.repo);
  // Quiet: a failure's answer is git's error, not its progress.
  auto git = co_await remote::run(settings, fmt::format("GIT_TERMINAL_PROMPT=0 git clone -q --depth 1 --branch {} -- {} {} 2>&1",
                                                        quote_word(src.ref), quote_word(address), quote_path(clone)));
  if (unreached(git)) co_return pass_up(git);
  if (!git) co_return "SSH error during git clone: " + git.error().text;
  if (git->exit_status == 0) co_return std::nullopt;
  if (auto ran = co_await remote::run(settings, remove_command(clone)); unreached(ran)) co_return pass_up(ran);
  // The token reaches gh through standard input, never through a command line.
  const std::string gh_clone = fmt::format("gh repo clone {} {} -- --branch {} 2>&1",
                                           quote_word(src.owner + "/" + src.repo), quote_path(clone), quote_word(src.ref));
  auto gh = src.token ? co_await remote::run(settings, "IFS= read -r GH_TOKEN; export GH_TOKEN; " + gh_clone,
                                             *src.token + "\n")
                      : co_await remote::run(settings, gh_clone);
  if (unreached(gh)) co_return pass_up(gh);
  if (!gh) co_return "SSH error during gh clone fallback: " + gh.error().text;
  if (gh->exit_status == 0) co_return std::nullopt;
  // A host without gh says so in gh's place: git's own words tell why git failed.
  std::string_view reported = gh->exit_status == 127 ? std::string_view() : trim_unicode_space(gh->output);
  if (reported.empty()) reported = trim_unicode_space(git->output);
  co_return "Failed to clone repository: " + clone_failure_text(reported);
}

// The commit and the pipeline folder's tree that the clone holds, as git names them.
struct ClonedTree {
  std::string commit, tree;
};

boost::asio::awaitable<Remote<std::optional<ClonedTree>>> cloned_tree(const AppConfig& settings, const Source& src,
                                                                      const std::string& clone) {
  auto ran = co_await remote::run(settings, fmt::format("git -C {} rev-parse HEAD {}", quote_path(clone),
                                                        quote_word("HEAD:" + src.sub_path)));
  if (unreached(ran)) co_return pass_up(ran);
  if (!ran || ran->exit_status != 0) co_return std::optional<ClonedTree>();
  std::string_view out = trim_unicode_space(ran->output);
  auto nl = out.find('\n');
  if (nl == std::string_view::npos) co_return std::optional<ClonedTree>();
  ClonedTree got{std::string(trim_unicode_space(out.substr(0, nl))), std::string(trim_unicode_space(out.substr(nl + 1)))};
  if (!is_git_sha(got.commit) || !is_git_sha(got.tree)) co_return std::optional<ClonedTree>();
  co_return got;
}

// Records in the copy's RO-Crate metadata which registry pipeline it is based on. Only a regular
// file of the copy is read: the snapshot says what the clone holds.
boost::asio::awaitable<Remote<void>> stamp_metadata(const AppConfig& settings, const Snapshot& snap,
                                                    const std::string& source, int32_t pipeline_id) {
  constexpr std::string_view kCrate = "ro-crate-metadata.json";
  auto entry = std::find_if(snap.entries.begin(), snap.entries.end(),
                            [&](const TreeEntry& e) { return e.path == kCrate; });
  if (entry == snap.entries.end() || entry->is_link()) co_return Remote<void>();
  const std::string crate_path = source + "/" + std::string(kCrate);
  auto crate = co_await read_remote_bytes(settings, crate_path);
  if (unreached(crate)) co_return pass_up(crate);
  if (!crate) co_return Remote<void>();
  auto doc = nlohmann::json::parse(*crate, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) co_return Remote<void>();
  const std::string based_on =
      fmt::format("{}/pipelines/{}", without_trailing_slashes(settings.registry_url), pipeline_id);
  if (doc.is_object() && doc.contains("@graph") && doc["@graph"].is_array()) {
    for (auto& node : doc["@graph"]) {
      auto id = node.is_object() ? node.find("@id") : node.end();
      if (node.is_object() && id != node.end() && *id == "./") {
        node["isBasedOn"] = nlohmann::json{{"@id", based_on}};
        break;
      }
    }
  }
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const std::exception& e) {
    log::warn("brindlex_desktop::mcp::server", fmt::format("failed to write metadata: {}", e.what()));
    co_return Remote<void>();
  }
  auto written = co_await ssh_write_file(settings, crate_path, std::move(text));
  if (unreached(written)) co_return pass_up(written);
  if (!written) log::warn("brindlex_desktop::mcp::server", fmt::format("failed to write metadata: {}", written.error().text));
  co_return Remote<void>();
}

// The second call's work inside the fresh folder `stage` beside the target: clone, hold the
// clone against the snapshot, stamp, move into the target. None when it was copied, else the
// answer; `cloned` gets what was copied.
boost::asio::awaitable<Remote<std::optional<std::string>>> copy_through_stage(
    const AppConfig& settings, const Source& src, const Snapshot& snap, bool reviewed, const std::string& name,
    int32_t pipeline_id, const std::string& stage, const std::string& target, ClonedTree& cloned) {
  const std::string clone = stage + "/repo";
  auto failed = co_await clone_ref(settings, src, clone);
  if (!failed) co_return pass_up(failed);
  if (*failed) co_return std::move(*failed);

  auto got = co_await cloned_tree(settings, src, clone);
  if (!got) co_return pass_up(got);
  const std::string now = *got ? fmt::format("tree {} at commit {}", (*got)->tree, (*got)->commit) : "unknown";
  if (!*got || snap.tree.empty() || (*got)->tree != snap.tree)
    co_return fmt::format(
        "Refusing to download pipeline '{}': {} (reviewed tree {}, the branch now holds {}). Call download_pipeline "
        "again without user_reviewed_warnings to review the current source.",
        name,
        reviewed ? "its branch has moved since its source was reviewed, and its files are not the ones the review showed"
                 : "its branch moved while it was being read",
        snap.tree.empty() ? std::string("unknown") : snap.tree, now);
  cloned = **got;

  const std::string source = src.sub_path.empty() ? clone : clone + "/" + src.sub_path;
  // The clone's metadata never reaches the target.
  auto stripped = co_await remote::run(settings, remove_command(clone + "/.git") + " 2>&1");
  if (unreached(stripped)) co_return pass_up(stripped);
  if (!stripped) co_return "Failed to move files: " + stripped.error().text;
  if (stripped->exit_status != 0)
    co_return fmt::format("Failed to move files: {}", trim_unicode_space(stripped->output));
  if (auto stamped = co_await stamp_metadata(settings, snap, source, pipeline_id); !stamped) co_return pass_up(stamped);

  auto moved = co_await remote::run(settings, merge_command(source, target));
  if (unreached(moved)) co_return pass_up(moved);
  if (!moved) co_return "Failed to move files: " + moved.error().text;
  if (moved->exit_status == 3) {
    std::vector<std::string> folders;
    for (std::string_view rest = moved->output; !rest.empty();) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.starts_with("bx-conflict ")) folders.emplace_back(line.substr(12));
    }
    co_return fmt::format(
        "Failed to copy the pipeline into '{}': folders of yours stand where the pipeline has files of the same "
        "name, and nothing was copied: {}",
        target, fmt::join(folders, ", "));
  }
  if (moved->exit_status != 0)
    co_return fmt::format("Failed to copy the pipeline into '{}': {}", target, trim_unicode_space(moved->output));
  co_return std::optional<std::string>();
}

}  // namespace

const mcp::RecordDef<DownloadParams>& DownloadParams::def() {
  static const auto d = described_record<DownloadParams>("DownloadParams", {
      {"pipeline_id", &DownloadParams::pipeline_id},
      {"output_dir", &DownloadParams::output_dir},
      {"user_reviewed_warnings", &DownloadParams::user_reviewed_warnings, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef download_pipeline_tool = tool<&download_pipeline>("download_pipeline");

ToolSet::Outcome download_pipeline(const ToolSet& tools, const DownloadParams& params) {
  if (auto refused = control_character_refusal({{"output_dir", params.output_dir.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  auto record = co_await tools.registry().get_pipeline(params.pipeline_id);
  if (!record) co_return mcp::ToolResult::error("Failed to get pipeline: " + record.error().to_string());
  auto ref = parse_github_url(record->github_url);
  if (!ref) co_return mcp::ToolResult::error("Invalid GitHub URL: " + record->github_url);
  auto sub_path = checked_sub_path(ref->sub_path);
  if (!is_github_name(ref->owner) || !is_github_name(ref->repo) || !sub_path)
    co_return mcp::ToolResult::error(fmt::format(
        "Invalid GitHub URL: {} (owner, repository and directory must be plain names without empty, '.' or '..' parts)",
        record->github_url));
  Source src{ref->owner, ref->repo, source_ref(*record, *ref), *sub_path, std::nullopt};
  if (!github_safe_path(src.ref))
    co_return mcp::ToolResult::error(fmt::format("Invalid git ref '{}' for pipeline '{}'.", src.ref, record->name));
  const bool tagged = record->git_tag && !record->git_tag->empty();
  if (auto refused = option_like_refusal({{tagged ? "git_tag" : "branch", src.ref}}))
    co_return mcp::ToolResult::error(std::move(*refused));

  const AppConfig settings = co_await load_settings(tools);
  if (settings.github_token && !settings.github_token->empty()) src.token = settings.github_token;
  const std::string& name = record->name;
  if (params.user_reviewed_warnings != true) co_return co_await fetch_pipeline_code_dump(src, params.pipeline_id, name);

  // ---- second call: the actual download ----
  if (!is_plain_pipeline_name(name))
    co_return mcp::ToolResult::error(fmt::format(
        "Refusing to download pipeline '{}': its registry name is not a plain directory name (letters, digits, "
        "spaces, '.', '_' and '-' only).",
        name));
  std::string base = params.output_dir ? windows_to_wsl(*params.output_dir) : std::string();
  if (!params.output_dir) base = AppConfig::resolve_path(settings.repo_path, settings.pipelines_dir);
  base = without_trailing_slashes(std::move(base));
  const std::string target = fmt::format("{}/{}", base, name);

  // What is copied is what the first call showed; without one, the tree as it is now.
  auto snap = reviewed_trees().find(review_key(params.pipeline_id, src));
  const bool reviewed = snap.has_value();
  if (!snap) {
    HttpClient client;
    auto now = co_await read_snapshot(client, src);
    if (!now) co_return mcp::ToolResult::error("Failed to read the pipeline's source from GitHub: " + now.error());
    snap = std::move(*now);
  }
  if (auto refusal = snapshot_refusal(*snap, name)) co_return mcp::ToolResult::error(std::move(*refusal));

  auto made = co_await remote::run(settings, "mkdir -p -- " + quote_path(target));
  if (unreached(made)) co_return pass_up(made);
  if (!made) co_return mcp::ToolResult::error("SSH error: " + made.error().text);
  if (made->exit_status != 0)
    co_return mcp::ToolResult::error(
        fmt::format("Cannot create directory '{}': {}", target, trim_unicode_space(made->output)));

  // A fresh folder per call beside the target: concurrent downloads never share a clone, and
  // the copy moves into the target within one file system.
  auto stage_made =
      co_await remote::run(settings, "mktemp -d -- " + quote_path(base + "/.brindlex-download-XXXXXXXX"));
  if (unreached(stage_made)) co_return pass_up(stage_made);
  if (!stage_made) co_return mcp::ToolResult::error("SSH error: " + stage_made.error().text);
  const std::string stage(trim_unicode_space(stage_made->output));
  if (stage_made->exit_status != 0 || stage.empty() || stage.find('\n') != std::string::npos)
    co_return mcp::ToolResult::error("Cannot create a temporary clone directory: " + stage);
  ClonedTree cloned;
  auto copy =
      co_await copy_through_stage(settings, src, *snap, reviewed, name, params.pipeline_id, stage, target, cloned);
  // One clean-up of the stage, whichever step ended the copy.
  if (!copy) co_return pass_up(copy);
  if (auto removed = co_await remote::run(settings, remove_command(stage)); unreached(removed))
    co_return pass_up(removed);
  if (*copy) co_return mcp::ToolResult::error(std::move(**copy));

  std::string files;
  for (const auto& e : snap->entries) {
    if (!files.empty()) files += '\n';
    files += e.is_link() ? fmt::format("{} → {}", e.path, display_name(e.link)) : e.path;
  }
  const std::string copied =
      reviewed ? fmt::format("Copied tree {} (commit {}), the one the review showed.", cloned.tree, cloned.commit)
               : fmt::format("Copied tree {} (commit {}) as the branch holds it now: no review of this pipeline was "
                             "listed by this server before.",
                             cloned.tree, cloned.commit);
  co_return mcp::ToolResult::success(fmt::format(
      "Downloaded pipeline '{}' to {} (remote server)\n{}\nFiles ({}):\n{}\n\nNEXT — offer a summary (optional): ask "
      "the user, in their language, whether they want a detailed summary of what this pipeline does and how it is "
      "structured. If yes, call review_pipeline with pipeline_dir='{}' and present the summary per that tool's "
      "instructions. If no, continue without it. (The mandatory security review already ran before download; this "
      "summary is a separate, optional correctness/understanding aid.)",
      name, target, copied, snap->entries.size(), files, target));
}

}  // namespace brindlex
