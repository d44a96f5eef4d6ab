// upload_pipeline: a pipeline directory on the analysis machine becomes one new commit on the
// main branch of the upload target on GitHub (git data API: tree, commit, reference update).
#include "tools/upload_pipeline.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clean_content.hpp"
#include "core/path_translate.hpp"
#include "core/rocrate.hpp"
#include "tools/authoring_remote.hpp"
#include "base/shell_escape.hpp"
#include "tools/confine.hpp"
#include "tools/github.hpp"
#include "tools/publish_http.hpp"
#include "tools/remote_ops.hpp"
#include "tools/upload_content.hpp"

namespace brindlex {
namespace {

namespace asio = boost::asio;

// Answers with a protocol error in place of a tool result. The upload uses it when a request fails
// or a reply cannot be read as JSON.
mcp::ToolOutcome internal_error(std::string message) {
  return std::unexpected(mcp::RpcError{mcp::kInternalError, std::move(message)});
}

// Suspends only this coroutine; the timer runs on its executor, so the thread stays free for other
// calls.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Follows the keys down through nested objects. {"object": {"sha": "abc"}} with the keys "object"
// and "sha" gives "abc"; a missing key, a non-object on the way or a value that is not a string
// gives "" and no exception, so callers test for emptiness.
std::string string_at(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  const nlohmann::json* at = &j;
  for (const char* key : keys) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// Requests of one upload: GitHub's REST API with the stored token.
struct GithubCalls {
  // Held by reference, so the client must outlive this object and its pending requests.
  const HttpClient& client;
  std::string token;

  // A reply with an error status still comes back as a response; callers must look at the status
  // themselves where it matters.
  asio::awaitable<Result<HttpResponse>> send(std::string method, std::string path,
                                             std::optional<nlohmann::json> body = std::nullopt) const {
    HttpRequest request;
    request.method = std::move(method);
    request.url = github_api_url(path);
    request.headers = github_headers(token);
    // The content type is set only when a body goes along, so the GET calls carry neither.
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body->dump();
    }
    co_return co_await send_http(client, std::move(request));
  }
};

// The overwrite guard: true to go on, false to stop with the guard text.
asio::awaitable<bool> guard_lets_through(const GithubCalls& gh, const std::string& owner, const std::string& repo,
                                         const std::string& dir, const std::string& name, const std::string& registry,
                                         bool confirm) {
  auto tree = co_await gh.send("GET", fmt::format("/repos/{}/{}/git/trees/main?recursive=1", owner, repo));
  // Without a readable listing there are no files to compare with, and the answer is true.
  if (!tree || tree->status < 200 || tree->status > 299) co_return true;
  auto body = json_body(*tree);
  if (!body) co_return true;
  const nlohmann::json entries = body->is_object() && body->contains("tree") ? (*body)["tree"] : nlohmann::json();
  // Either of the two files marks the target as holding a pipeline.
  if (!target_has_pipeline_files(entries, dir, "Snakefile") &&
      !target_has_pipeline_files(entries, dir, "ro-crate-metadata.json"))
    co_return true;

  // Set when the registry lists a pipeline with this name and this GitHub account as author.
  // Uploading over it is then an update of the user's own work and needs no confirmation.
  bool own = false;
  // Built by hand and not through gh.send, which would put the GitHub token's headers on a request
  // to the registry.
  HttpRequest list;
  list.url = registry + "/api/pipelines";
  auto listed = co_await send_http(gh.client, std::move(list));
  if (listed && listed->status >= 200 && listed->status <= 299) {
    if (auto pipelines = json_body(*listed); pipelines && pipelines->is_array())
      for (const auto& p : *pipelines)
        if (p.is_object() && p.contains("name") && p["name"] == name && p.contains("author") && p["author"] == owner)
          own = true;
  }
  // If the registry could not be read, own is still false and the user's confirmation alone
  // decides.
  co_return own || confirm;
}

}  // namespace

// The record is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const mcp::RecordDef<UploadPipelineParams>& UploadPipelineParams::def() {
  static const auto d = described_record<UploadPipelineParams>("UploadPipelineParams", {
      {"pipeline_dir", &UploadPipelineParams::pipeline_dir},
      {"files", &UploadPipelineParams::files},
      {"commit_message", &UploadPipelineParams::commit_message},
      {"repo_name", &UploadPipelineParams::repo_name, mcp::Default::Declared},
      {"confirm_overwrite", &UploadPipelineParams::confirm_overwrite, mcp::Default::Declared}
  });
  return d;
}

// The row is initialized at compile time, so it does not depend on the order in which other
// globals are set up. That works because it holds only a view of a literal and function pointers.
constinit const ToolDef upload_pipeline_tool = tool<&upload_pipeline>("upload_pipeline");

// Checks and reads on the analysis machine come first, then the GitHub calls: account, repository,
// overwrite guard, head commit, tree, commit, reference. The new tree and commit stay out of sight
// until the last step moves main to them, so a stop before it leaves an existing branch as it was.
ToolSet::Outcome upload_pipeline(const ToolSet& tools, const UploadPipelineParams& params) {
  // Paths and names reach the host's commands and GitHub's paths: refused before anything is sent.
  auto refused = control_character_refusal({{"pipeline_dir", params.pipeline_dir}, {"repo_name", params.repo_name.value_or("")}});
  // The lists are looked at only if the single values passed, so the first refusal is the one
  // reported.
  if (!refused) refused = control_character_refusal("files", params.files);
  if (refused) co_return mcp::ToolResult::error(std::move(*refused));
  // One record serves the whole upload, so a settings change midway cannot mix two targets.
  const AppConfig settings = co_await load_settings(tools);
  if (!settings.github_token || settings.github_token->empty())
    co_return mcp::ToolResult::error(
        "GitHub login is required. Please open the Brindlex app, connect GitHub from the GitHub panel, and try again.");
  const std::string dir = windows_to_wsl(params.pipeline_dir);

  // Works on a copy because the metadata file is added when the caller left it out: {"Snakefile"}
  // becomes {"Snakefile", "ro-crate-metadata.json"}. The path check below runs on the completed
  // list.
  std::vector<std::string> entries = params.files;
  if (std::find(entries.begin(), entries.end(), "ro-crate-metadata.json") == entries.end())
    entries.emplace_back("ro-crate-metadata.json");
  for (const auto& entry : entries)
    if (!is_plain_relative_path(entry))
      co_return mcp::ToolResult::error(fmt::format(
          "Invalid file entry '{}': list paths relative to pipeline_dir, without empty, '.' or '..' parts.", entry));

  // The metadata as read now is what gets uploaded, whatever happens to the file meanwhile.
  auto crate_bytes = co_await read_remote_bytes(settings, dir + "/ro-crate-metadata.json");
  // A failure to reach the machine is handed up for the tool boundary to word; other read errors
  // are answered here with the file's name.
  if (unreached(crate_bytes)) co_return pass_up(crate_bytes);
  if (!crate_bytes) co_return mcp::ToolResult::error("Cannot read ro-crate-metadata.json: " + crate_bytes.error().text);
  const std::string crate_text = clean_content(decode_text(*crate_bytes, "utf-8"));
  auto metadata = parse_ro_crate_metadata(crate_text);
  if (!metadata) co_return mcp::ToolResult::error("Invalid ro-crate-metadata.json: " + metadata.error());
  // With exceptions off, a parse error would give a discarded value and not throw; the same text
  // has already passed the metadata parser above.
  const nlohmann::json crate = nlohmann::json::parse(crate_text, nullptr, /*allow_exceptions=*/false);
  const std::string& name = metadata->name;

  // The prefix stays empty when each pipeline has its own repository, which puts the files in its
  // root and selects the repository wording in the guard.
  std::string repo, prefix;
  if (settings.per_pipeline_repo) {
    if (!params.repo_name)
      co_return mcp::ToolResult::error(
          "Per-pipeline repo mode is enabled but no repo_name provided. Ask the user for a repository name.");
    repo = *params.repo_name;
  } else {
    repo = settings.github_repo;
    // The name becomes a directory of the shared repository.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        holds_line_break_or_nul(name))
      co_return mcp::ToolResult::error(fmt::format(
          "Invalid pipeline name '{}' in ro-crate-metadata.json: it names the directory pipelines/<name>/ and must "
          "not be empty, '.', '..' or hold '/', a line feed, a carriage return or NUL.",
          name));
    // For the name "rna", the entry "Snakefile" goes to "pipelines/rna/Snakefile".
    prefix = fmt::format("pipelines/{}/", name);
  }
  // Applies to both modes, because the name is placed into request paths whether it came from the
  // caller or from the settings.
  if (!is_github_name(repo))
    co_return mcp::ToolResult::error(fmt::format(
        "Invalid repository name '{}': use letters, digits, '.', '_' and '-' only.", repo));

  // Every file is read and checked before anything is written to GitHub: a file that cannot go
  // must not leave a new, empty repository behind.
  nlohmann::json tree_entries = nlohmann::json::array();
  // The metadata file is read again here and must pass the same checks, though its content comes
  // from the document parsed above.
  for (const auto& entry : entries) {
    auto bytes = co_await read_remote_bytes(settings, fmt::format("{}/{}", dir, entry));
    if (unreached(bytes)) co_return pass_up(bytes);
    if (!bytes) co_return mcp::ToolResult::error(fmt::format("Cannot read '{}': {}", entry, bytes.error().text));
    // Carried as text, other bytes would reach GitHub changed.
    if (!is_valid_utf8(*bytes))
      co_return mcp::ToolResult::error(fmt::format(
          "Cannot upload '{}': it is not UTF-8 text, and only text files can be uploaded. Leave it out of files.", entry));
    std::string content = upload_file_content(entry, *bytes, crate);
    // A file whose content comes out empty gets no tree entry.
    if (content.empty()) continue;
    // 100644 is git's mode for a regular, non-executable file. With the text given inline, GitHub
    // creates the blob itself and no separate blob request is needed.
    tree_entries.push_back({{"path", prefix + entry}, {"mode", "100644"}, {"type", "blob"}, {"content", content}});
  }

  // Declared before the calls object, which keeps a reference to it, and so destroyed after it.
  HttpClient client;
  const GithubCalls gh{client, *settings.github_token};

  auto user = co_await gh.send("GET", "/user");
  if (!user) co_return internal_error(user.error());
  auto user_body = json_body(*user);
  if (!user_body) co_return internal_error(user_body.error());
  // The owner is the account behind the token, so uploads go to that user's own repositories.
  const std::string owner = string_at(*user_body, {"login"});

  auto existing = co_await gh.send("GET", fmt::format("/repos/{}/{}", owner, repo));
  if (!existing) co_return internal_error(existing.error());
  bool created = false;
  if (existing->status == 404) {
    // auto_init makes GitHub add a first commit; without one there would be no head to build on
    // below.
    auto made = co_await gh.send(
        "POST", "/user/repos", nlohmann::json{{"name", repo}, {"description", "Brindlex pipelines"}, {"auto_init", true}});
    if (!made) co_return internal_error(made.error());
    if (made->status < 200 || made->status > 299)
      co_return mcp::ToolResult::error("Failed to create GitHub repo: " + (made->body_error ? "" : made->text()));
    co_await pause(std::chrono::seconds(2));  // GitHub needs a moment before the new repository's git data answers
    created = true;
  }

  // Without this, a registry address ending in "/" would give "//api/pipelines" when the path is
  // appended.
  const std::string registry = without_trailing_slashes(settings.registry_url);
  const std::string guard_dir = without_trailing_slashes(prefix);
  // A repository created just now skips the guard, as the && stops at its first operand. The stop
  // text goes out as a success result, before any write to GitHub.
  if (!created && !co_await guard_lets_through(gh, owner, repo, guard_dir, name, registry,
                                               params.confirm_overwrite.value_or(false)))
    co_return mcp::ToolResult::success(overwrite_guard_text(owner, repo, guard_dir));

  std::string head;
  // Tries up to five times with two seconds between tries, so it waits at most eight seconds. Only
  // a JSON reply without a commit id is retried; a failed request or an unreadable body ends the
  // upload at once.
  for (int attempt = 1; attempt <= 5 && head.empty(); ++attempt) {
    auto ref = co_await gh.send("GET", fmt::format("/repos/{}/{}/git/ref/heads/main", owner, repo));
    if (!ref) co_return internal_error(ref.error());
    auto body = json_body(*ref);
    if (!body) co_return internal_error(body.error());
    head = string_at(*body, {"object", "sha"});
    if (head.empty() && attempt < 5) co_await pause(std::chrono::seconds(2));
  }
  if (head.empty())
    co_return mcp::ToolResult::error(
        "Could not get latest commit SHA. The repository may not have a main branch. Please ensure the repository is "
        "initialized with at least one commit.");

  auto commit = co_await gh.send("GET", fmt::format("/repos/{}/{}/git/commits/{}", owner, repo, head));
  if (!commit) co_return internal_error(commit.error());
  auto commit_body = json_body(*commit);
  if (!commit_body) co_return internal_error(commit_body.error());
  // The tree of the current head is the base for the new one, so paths not uploaded now are kept.
  // Without it the new tree would hold only these files and drop the other pipelines of a shared
  // repository.
  const std::string base_tree = string_at(*commit_body, {"tree", "sha"});

  auto tree = co_await gh.send("POST", fmt::format("/repos/{}/{}/git/trees", owner, repo),
                               nlohmann::json{{"base_tree", base_tree}, {"tree", tree_entries}});
  if (!tree) co_return internal_error(tree.error());
  auto tree_body = json_body(*tree);
  if (!tree_body) co_return internal_error(tree_body.error());

  // Without a message from the caller, a pipeline named "rna" gets "Upload rna".
  const std::string message = params.commit_message ? *params.commit_message : "Upload " + name;
  // The head read above becomes the parent, which ties the new commit to the branch's history.
  auto made = co_await gh.send(
      "POST", fmt::format("/repos/{}/{}/git/commits", owner, repo),
      nlohmann::json{{"message", message}, {"tree", string_at(*tree_body, {"sha"})}, {"parents", {head}}});
  if (!made) co_return internal_error(made.error());
  auto made_body = json_body(*made);
  if (!made_body) co_return internal_error(made_body.error());
  const std::string new_commit = string_at(*made_body, {"sha"});

  // No force flag is sent, so GitHub accepts only a fast-forward: if main has moved since the head
  // was read, the update is refused and the status check below reports it.
  auto moved = co_await gh.send("PATCH", fmt::format("/repos/{}/{}/git/refs/heads/main", owner, repo),
                                nlohmann::json{{"sha", new_commit}});
  if (!moved) co_return internal_error(moved.error());
  if (moved->status < 200 || moved->status > 299)
    co_return mcp::ToolResult::error("Failed to update branch ref: " + (moved->body_error ? "" : moved->text()));

  // In the shared repository the link leads to the pipeline's directory on main, otherwise to the
  // repository itself.
  const std::string url = settings.per_pipeline_repo
                              ? fmt::format("https://github.com/{}/{}", owner, repo)
                              : fmt::format("https://github.com/{}/{}/tree/main/pipelines/{}", owner, repo, name);
  co_return mcp::ToolResult::success(fmt::format("Successfully uploaded '{}' to GitHub!\nPipeline URL: {}\nCommit: {}",
                                                 name, url,
                                                 fmt::format("https://github.com/{}/{}/commit/{}", owner, repo, new_commit)));
}

}  // namespace brindlex
