// unpublish_pipeline: withdraws registry rows of a pipeline's version chain and their version
// tags on GitHub; the pipeline's files stay in the repository.
#include "tools/publish_withdrawal.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/github.hpp"
#include "tools/publish_http.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

// One row of the registry's version list. pipeline_id stays 0 when the id is missing, is not an
// integer or is too large, and has_version tells a missing version from an empty one.
struct VersionEntry {
  std::int64_t pipeline_id = 0;
  nlohmann::json id_json;  // the member as sent, for the version list
  std::string name, version, author, github_url;
  bool has_version = false;
};

std::string string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Does not reject a row: members that are missing or of the wrong type keep their defaults, so the
// number of entries equals the length of the registry's list.
VersionEntry read_entry(const nlohmann::json& j) {
  VersionEntry e;
  if (!j.is_object()) return e;
  if (auto it = j.find("pipeline_id"); it != j.end()) {
    e.id_json = *it;
    // An unsigned id above INT64_MAX would turn negative in the conversion, so it is left at 0.
    // id_json still shows the value as it was sent.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      e.pipeline_id = it->get<std::int64_t>();
  }
  e.name = string_member(j, "name");
  e.has_version = j.contains("version") && j["version"].is_string();
  e.version = string_member(j, "version");
  e.author = string_member(j, "author");
  e.github_url = string_member(j, "github_url");
  return e;
}

// Must give the same text as tag_stem plus "/v" and the version in the publish step: "my pipe" at
// 1.0.2 becomes "my-pipe/v1.0.2".
std::string version_tag(const VersionEntry& e) {
  std::string stem = e.name;
  for (char& c : stem)
    if (c == ' ') c = '-';
  return fmt::format("{}/v{}", stem, e.version);
}

mcp::ToolOutcome internal_error(std::string message) {
  return std::unexpected(mcp::RpcError{mcp::kInternalError, std::move(message)});
}

}  // namespace

const mcp::RecordDef<UnpublishParams>& UnpublishParams::def() {
  static const auto d = described_record<UnpublishParams>("UnpublishParams", {
      {"pipeline_id", &UnpublishParams::pipeline_id},
      {"scope", &UnpublishParams::scope, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef unpublish_pipeline_tool = tool<&unpublish_pipeline>("unpublish_pipeline");

// Meant to be called twice. Without a scope it only lists the versions and has the user asked;
// with "latest" or "all" it deletes. For each row the registry entry goes first and the tag
// second, with one result line per row.
ToolSet::Outcome unpublish_pipeline(const ToolSet& tools, const UnpublishParams& params) {
  const AppConfig settings = co_await load_settings(tools);
  if (!settings.github_token || settings.github_token->empty())
    co_return mcp::ToolResult::error(
        "GitHub login is required to unpublish a pipeline because the Hub verifies ownership via your GitHub token. "
        "Please open the Brindlex app, connect GitHub from the GitHub panel, and try again.");
  const std::string& token = *settings.github_token;
  const std::string base = without_trailing_slashes(settings.registry_url);
  // The token rides in the deletions' header: only over https (or to this machine).
  if (auto refusal = registry_token_refusal(base)) co_return mcp::ToolResult::error(std::move(*refusal));
  HttpClient client;

  HttpRequest versions_request;
  versions_request.url = fmt::format("{}/api/pipelines/{}/versions", base, params.pipeline_id);
  auto versions = co_await send_http(client, versions_request);
  if (!versions) co_return internal_error(versions.error());
  // Any status outside 2xx is reported as not found, as is an answer without version rows further
  // down.
  if (versions->status < 200 || versions->status > 299) co_return mcp::ToolResult::error("Pipeline not found on the Hub.");
  auto body = json_body(*versions);
  if (!body) co_return internal_error(fmt::format("error decoding response body: {}", body.error()));
  std::vector<VersionEntry> entries;
  if (body->is_object() && body->contains("versions") && (*body)["versions"].is_array())
    for (const auto& v : (*body)["versions"]) entries.push_back(read_entry(v));
  if (entries.empty()) co_return mcp::ToolResult::error("Pipeline not found on the Hub.");
  // The registry's first row is taken as the latest version. The reference stays valid through the
  // resize below, because shrinking a vector to one element neither moves nor removes the first.
  const VersionEntry& latest = entries.front();

  // Ends the first call before any deletion; the ids are printed as the registry sent them, or as
  // null when absent.
  if (!params.scope) {
    std::vector<std::string> lines;
    for (const auto& e : entries)
      lines.push_back(fmt::format("- pipeline_id={}, version={}", e.id_json.is_null() ? "null" : e.id_json.dump(),
                                  e.has_version ? e.version : "?"));
    co_return mcp::ToolResult::success(fmt::format(
        "Pipeline '{}' (by {}) has {} version(s):\n{}\n\nAsk the user whether to delete only the latest version or all "
        "versions, then call this tool again with scope='latest' or scope='all'.",
        latest.name, latest.author, entries.size(), fmt::join(lines, "\n")));
  }
  // An unknown scope is refused here, before the first deletion. The comparison is exact, so "All"
  // does not pass.
  if (*params.scope != "all" && *params.scope != "latest")
    co_return mcp::ToolResult::error(fmt::format("Invalid scope '{}'. Use 'latest' or 'all'.", *params.scope));
  if (*params.scope == "latest") entries.resize(1);

  // The latest row's address serves the tags of all rows. If it does not parse, or the owner or
  // repository name is not acceptable, repo stays empty: the registry rows are still deleted and
  // their tags are left alone.
  auto repo = parse_github_url(latest.github_url);
  if (repo && (!is_github_name(repo->owner) || !is_github_name(repo->repo))) repo.reset();

  std::vector<std::string> lines;
  bool any_deleted = false;
  for (const auto& e : entries) {
    HttpRequest del;
    del.method = "DELETE";
    del.url = fmt::format("{}/api/pipelines/{}", base, e.pipeline_id);
    del.headers = {{"Authorization", "Bearer " + token}};
    auto deleted = co_await send_http(client, del);
    // A request that gets no answer ends the whole run with an RPC error, and rows deleted before
    // it stay deleted. An HTTP refusal only adds a line, and the loop moves on to the next row.
    if (!deleted) co_return internal_error(deleted.error());
    if (deleted->status != 200) {
      const char* reason = deleted->status == 401   ? "authentication failed"
                           : deleted->status == 403 ? "forbidden (not your pipeline)"
                           : deleted->status == 404 ? "not found (already deleted?)"
                                                    : "HTTP error";
      lines.push_back(fmt::format("✗ pipeline_id={} Hub delete failed: {} (HTTP {})", e.pipeline_id, reason,
                                  deleted->status));
      // The tag is kept when its registry row could not be deleted, so a version that is still
      // listed does not lose its tag.
      continue;
    }
    // Set as soon as the registry row is gone. Trouble with the tag afterwards changes the line
    // but not the overall success.
    any_deleted = true;
    if (!repo) {
      lines.push_back(
          fmt::format("✓ pipeline_id={} Hub deleted (could not parse github_url for tag cleanup)", e.pipeline_id));
      continue;
    }
    const std::string tag = version_tag(e);
    auto tag_path = github_safe_path(tag);
    // Name and version are text from the registry, so both checks must pass before the tag becomes
    // part of a DELETE address. Otherwise the tag is left in place and the line says so.
    if (!is_plain_version(e.version) || !tag_path) {
      lines.push_back(fmt::format("✓ pipeline_id={} Hub deleted, but tag {} cleanup skipped (not a version tag)",
                                  e.pipeline_id, tag));
      continue;
    }
    HttpRequest untag;
    untag.method = "DELETE";
    untag.url = github_api_url(fmt::format("/repos/{}/{}/git/refs/tags/{}", repo->owner, repo->repo, *tag_path));
    untag.headers = github_headers(token);
    auto untagged = co_await send_http(client, untag);
    if (!untagged)
      lines.push_back(fmt::format("✓ pipeline_id={} Hub deleted, but tag {} cleanup failed (network)", e.pipeline_id, tag));
    else if ((untagged->status >= 200 && untagged->status <= 299) || untagged->status == 404 || untagged->status == 422)
      lines.push_back(fmt::format("✓ pipeline_id={} deleted (Hub row + tag {})", e.pipeline_id, tag));
    else
      lines.push_back(fmt::format("✓ pipeline_id={} Hub deleted, but tag {} cleanup returned HTTP {}", e.pipeline_id,
                                  tag, untagged->status));
  }

  // The scope is known to be set here, since the listing branch has returned. The count is taken
  // after the resize, so it is 1 for "latest", and it includes rows whose deletion failed.
  std::string text = fmt::format(
      "Unpublish complete (scope={}, {} version(s) processed):\n{}\n\nNote: GitHub source files in `pipelines/{}/` "
      "remain in your repository. This tool does not delete those files — if the user wants to remove them, they "
      "must do so directly from GitHub (delete the `pipelines/{}/` directory via the GitHub website, or delete the "
      "entire repository). Future uploads of the same pipeline name will overwrite these files; if the user plans to "
      "publish a different pipeline under the same name, advise them to change the pipeline name in "
      "`ro-crate-metadata.json` to avoid mixing files from this version with the new one.",
      *params.scope, entries.size(), fmt::join(lines, "\n"), latest.name, latest.name);
  // Nothing withdrawn is a failure, whatever the lines say.
  co_return any_deleted ? mcp::ToolResult::success(std::move(text)) : mcp::ToolResult::error(std::move(text));
}

}  // namespace brindlex
