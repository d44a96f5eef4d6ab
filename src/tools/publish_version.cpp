/*
 * Works out the version for a publish and records it on GitHub. choose_publish_version collects
 * the repository's tags and the registry's version, and next_version picks the number from them.
 * commit_publish_version then puts that number on main through a chain of tree, commit and ref
 * requests. read_main_head has to follow it to see the new commit, and create_version_tag takes
 * the hash it returns. The steps share a PublishContext whose owner, repo, token and name must be
 * filled in beforehand, and they hand failures back as values, leaving the caller to decide
 * whether to go on.
 */
#include "tools/publish_version.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/github.hpp"
#include "tools/publish_http.hpp"

namespace brindlex {
namespace {

using json = nlohmann::json;

// Follows the keys inward, so {"object", "sha"} reads j["object"]["sha"]. A missing step or a
// value that is not a string gives an empty string, which is also what a GitHub error body without
// these members yields.
std::string sha_at(const json& j, std::initializer_list<const char*> keys) {
  const json* at = &j;
  for (const char* key : keys) {
    if (!at->is_object() || !at->contains(key)) return {};
    at = &(*at)[key];
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// Reports only whether an answer arrived; judging its status is left to the caller. The context is
// taken by reference and must live until the awaited call finishes.
boost::asio::awaitable<Result<HttpResponse>> github_send(const PublishContext& ctx, std::string method,
                                                         std::string path, std::optional<json> body = std::nullopt) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = github_api_url(path);
  request.headers = github_headers(ctx.token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  co_return co_await send_http(ctx.client, std::move(request));
}

// Must name the same file that the publish took the pipeline from: the directory form uses a fixed
// "pipelines/<name>/" folder, the other form the repository root.
std::string crate_path(const PublishContext& ctx) {
  return ctx.directory_form ? fmt::format("pipelines/{}/ro-crate-metadata.json", ctx.publish_name)
                            : std::string("ro-crate-metadata.json");
}

}  // namespace

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::uint32_t read_version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value never grows past ten times the limit plus nine and the
    // 64-bit sum cannot overflow. "4294967295" is kept and "4294967296" gives 0.
    if (value > 4294967295ULL) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Only the number of parts can make this fail; a part that is not a number counts as 0. So "1.2"
// gives nothing, while "1.2.3-rc1" reads as 1.2.0.
std::optional<Version> read_version(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  return Version{read_version_part(parts[0]), read_version_part(parts[1]), read_version_part(parts[2])};
}

// version_tag in publish_withdrawal.cpp makes the same replacement by itself. The two must change
// together, or unpublishing would look for a tag that was never made.
std::string tag_stem(std::string_view publish_name) {
  std::string stem(publish_name);
  for (char& c : stem)
    if (c == ' ') c = '-';
  return stem;
}

Version next_version(const std::optional<std::vector<std::string>>& tag_refs,
                     const std::optional<std::string>& registry_version) {
  std::optional<Version> best;
  if (tag_refs && !tag_refs->empty()) {
    // The floor for tagged pipelines: with v0.3.0 as the only tag and no registry version, the
    // result is 1.0.1.
    best = Version{1, 0, 0};
    for (const auto& ref : *tag_refs) {
      // Searches from the end because a name may itself start with "v": in
      // "refs/tags/viewer/v1.2.0" the first "/v" belongs to the name, the last one to the version.
      auto at = ref.rfind("/v");
      auto v = read_version(at == std::string::npos ? std::string_view(ref) : std::string_view(ref).substr(at + 2));
      // Versions compare as numbers, major before minor before patch, so 1.10.0 ranks above 1.9.0.
      if (v && *v > *best) best = v;
    }
  }
  // The registry's version counts only if it is higher than the tags. Tags up to 1.0.2 and a
  // registry at 1.1.0 give 1.1.1. Without tags there is no floor, so a registry at 0.2.0 gives
  // 0.2.1.
  if (registry_version)
    if (auto v = read_version(*registry_version); v && (!best || *v > *best)) best = v;
  if (!best) return Version{1, 0, 0};
  ++best->patch;
  return *best;
}

boost::asio::awaitable<Version> choose_publish_version(const PublishContext& ctx) {
  // The stem is checked by the caller: it forms a safe tag path.
  const std::string stem = github_safe_path(tag_stem(ctx.publish_name)).value_or("");
  // matching-refs selects by prefix; the closing "/v" keeps the tags of "demo2" out of the list
  // for "demo".
  auto tags = co_await github_send(ctx, "GET", fmt::format("/repos/{}/{}/git/matching-refs/tags/{}/v", ctx.owner, ctx.repo, stem));

  std::optional<std::string> registry_version;
  HttpRequest search;
  search.url = ctx.registry_base + "/api/pipelines?q=" + form_urlencode(ctx.publish_name);
  if (auto found = co_await send_http(ctx.client, std::move(search))) {
    if (auto list = json_body(*found); list && list->is_array()) {
      for (const auto& e : *list) {
        if (!e.is_object() || !e.contains("name") || e["name"] != ctx.publish_name) continue;
        if (e.contains("version") && e["version"].is_string()) registry_version = e["version"].get<std::string>();
        // The first entry with the exact name ends the search, even when it carries no version
        // text.
        break;
      }
    }
  }

  std::optional<std::vector<std::string>> refs;
  if (tags && tags->status >= 200 && tags->status <= 299) {
    // A successful answer whose body is not a list leaves this empty, which next_version treats
    // like a failed lookup.
    refs.emplace();
    if (auto list = json_body(*tags); list && list->is_array())
      for (const auto& e : *list) {
        // A malformed entry still makes the list non-empty.
        const bool named = e.is_object() && e.contains("ref") && e["ref"].is_string();
        refs->push_back(named ? e["ref"].get<std::string>() : std::string());
      }
  }
  co_return next_version(refs, registry_version);
}

// Builds the commit with GitHub's Git data requests, each using a hash from the one before: main's
// head, that commit's tree, a new tree, a new commit, and finally the moved branch. Main changes
// only with the last request, so an earlier return leaves the branch as it was.
boost::asio::awaitable<std::optional<std::string>> commit_publish_version(const PublishContext& ctx,
                                                                          const std::string& version) {
  const std::string path = crate_path(ctx);
  auto text = co_await fetch_github_file(ctx.client, ctx.owner, ctx.repo, path, ctx.token);
  if (!text) co_return fmt::format("{} could not be read from GitHub", path);
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) co_return fmt::format("{} on GitHub is not a JSON object", path);
  // The version goes to the top level and also into the first "./" node of the graph, if there is
  // one.
  doc["version"] = version;
  if (doc.contains("@graph") && doc["@graph"].is_array())
    for (auto& node : doc["@graph"])
      if (node.is_object() && node.contains("@id") && node["@id"] == "./") {
        node["version"] = version;
        break;
      }
  std::string content;
  // dump throws when a string is not valid UTF-8; caught here, it becomes a reason like the other
  // failures.
  try {
    content = doc.dump(2);
  } catch (const std::exception& e) {
    co_return fmt::format("{} could not be written: {}", path, e.what());
  }

  const std::string repo = fmt::format("/repos/{}/{}", ctx.owner, ctx.repo);
  auto branch = co_await github_send(ctx, "GET", repo + "/git/ref/heads/main");
  if (!branch) co_return "the main branch could not be read: " + branch.error();
  auto branch_body = json_body(*branch);
  const std::string base = branch_body ? sha_at(*branch_body, {"object", "sha"}) : "";
  // A repository without a main branch ends here, since the error body has no object hash; the
  // status goes into the message.
  if (base.empty()) co_return fmt::format("the main branch could not be read (HTTP {})", branch->status);

  auto commit = co_await github_send(ctx, "GET", repo + "/git/commits/" + base);
  if (!commit) co_return "the head commit could not be read: " + commit.error();
  auto commit_body = json_body(*commit);
  if (!commit_body) co_return "the head commit could not be read: " + commit_body.error();

  // base_tree carries over the other files of the head commit. Without it the new tree would hold
  // nothing but this one file.
  auto tree = co_await github_send(
      ctx, "POST", repo + "/git/trees",
      json{{"base_tree", sha_at(*commit_body, {"tree", "sha"})},
           {"tree", json::array({{{"path", path}, {"mode", "100644"}, {"type", "blob"}, {"content", content}}})}});
  if (!tree) co_return "the tree could not be created: " + tree.error();
  auto tree_body = json_body(*tree);
  if (!tree_body) co_return "the tree could not be created: " + tree_body.error();

  // The head read above is the only parent, which makes moving main to this commit a fast-forward.
  auto made = co_await github_send(ctx, "POST", repo + "/git/commits",
                                   json{{"message", fmt::format("Publish {} v{}", ctx.publish_name, version)},
                                        {"tree", sha_at(*tree_body, {"sha"})},
                                        {"parents", json::array({base})}});
  if (!made) co_return "the commit could not be created: " + made.error();
  auto made_body = json_body(*made);
  if (!made_body) co_return "the commit could not be created: " + made_body.error();

  // No force flag is sent, so GitHub refuses the move if main gained another commit in the
  // meantime, and that commit is not lost.
  auto moved = co_await github_send(ctx, "PATCH", repo + "/git/refs/heads/main",
                                    json{{"sha", sha_at(*made_body, {"sha"})}});
  if (!moved) co_return "the main branch could not be updated: " + moved.error();
  if (moved->status < 200 || moved->status > 299)
    co_return fmt::format("GitHub refused to update the main branch (HTTP {})", moved->status);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> read_main_head(const PublishContext& ctx) {
  auto branch = co_await github_send(ctx, "GET", fmt::format("/repos/{}/{}/git/ref/heads/main", ctx.owner, ctx.repo));
  if (!branch) co_return std::nullopt;
  auto body = json_body(*branch);
  // Error answers are JSON too, so the shape is checked instead of the status: without an object
  // that holds a hash there is no head.
  if (!body || !body->is_object() || !body->contains("object") || !(*body)["object"].is_object()) co_return std::nullopt;
  const json& object = (*body)["object"];
  if (!object.contains("sha") || !object["sha"].is_string()) co_return std::nullopt;
  co_return object["sha"].get<std::string>();
}

boost::asio::awaitable<std::optional<std::string>> create_version_tag(const PublishContext& ctx, const std::string& tag,
                                                                      const std::string& commit) {
  auto made = co_await github_send(ctx, "POST", fmt::format("/repos/{}/{}/git/refs", ctx.owner, ctx.repo),
                                   json{{"ref", "refs/tags/" + tag}, {"sha", commit}});
  if (!made) co_return made.error();
  if (made->status < 200 || made->status > 299) {
    // GitHub's own message is added when there is one, as in "HTTP 422: Reference already exists";
    // otherwise the status stands alone.
    auto body = json_body(*made);
    const std::string why = body && body->is_object() && body->contains("message") && (*body)["message"].is_string()
                                ? (*body)["message"].get<std::string>()
                                : std::string();
    co_return why.empty() ? fmt::format("HTTP {}", made->status) : fmt::format("HTTP {}: {}", made->status, why);
  }
  co_return std::nullopt;
}

}  // namespace brindlex
