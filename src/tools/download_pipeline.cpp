// download_pipeline: the two-call download of a registry pipeline. The first call lists every
// reviewable source file of its GitHub repository for the assistant's security review; the
// second clones what was reviewed onto the analysis machine and copies it into the workspace.
#include "tools/download_pipeline.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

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

boost::asio::awaitable<mcp::ToolOutcome> fetch_pipeline_code_dump(const Source& src) {
  auto failed = [](std::string_view text) {
    return mcp::ToolResult::error(fmt::format("Failed to fetch pipeline source for review: {}", text));
  };
  HttpClient client;
  auto tree = co_await fetch_tree(client, src);
  if (!tree) co_return failed(tree.error());
  if (!tree->is_object() || !tree->contains("tree") || !(*tree)["tree"].is_array())
    co_return failed("GitHub tree response missing 'tree' array");

  const std::string prefix = src.sub_path.empty() ? std::string() : src.sub_path + "/";
  std::vector<std::string> paths;
  for (const auto& entry : (*tree)["tree"]) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto path = entry.find("path");
    if (type == entry.end() || *type != "blob" || path == entry.end() || !path->is_string()) continue;
    const auto& p = path->get_ref<const std::string&>();
    if (p.starts_with(prefix) && is_code_review_target(p)) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) co_return failed("No reviewable source files found in the pipeline directory.");

  std::string dump = fmt::format("Reviewing pipeline source ({} file{}) before download.\n\n", paths.size(),
                                 paths.size() == 1 ? "" : "s");
  for (const auto& path : paths) {
    std::string body;
    if (auto address = github_raw_url(src.owner, src.repo, src.ref, path); !address) {
      body = "<failed to fetch: unsafe path>";
    } else {
      auto response = co_await send_http(client, github_get(std::move(*address), src.token));
      if (!response)
        body = fmt::format("<failed to fetch: {}>", response.error());
      else if (response->status < 200 || response->status > 299)
        body = fmt::format("<failed to fetch: HTTP {}>", status_with_reason(response->status));
      else if (!response->body_error)
        body = response->text();
    }
    dump += fmt::format("=== {} ===\n{}\n\n", std::string_view(path).substr(prefix.size()), body);
  }
  dump += kReviewInstructions;
  co_return mcp::ToolResult::success(std::move(dump));
}

// The tree the GitHub API serves for the reviewed directory, to hold the clone against.
std::optional<std::string> reviewed_tree_sha(const nlohmann::json& tree, const std::string& sub_path) {
  if (!tree.is_object()) return std::nullopt;
  if (sub_path.empty()) {
    auto sha = tree.find("sha");
    if (sha != tree.end() && sha->is_string()) return sha->get<std::string>();
    return std::nullopt;
  }
  auto entries = tree.find("tree");
  if (entries == tree.end() || !entries->is_array()) return std::nullopt;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    auto path = e.find("path"), type = e.find("type"), sha = e.find("sha");
    if (path != e.end() && *path == sub_path && type != e.end() && *type == "tree" && sha != e.end() && sha->is_string())
      return sha->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// find prints each path whole (-printf, which could print them inside the tree, is GNU's only).
std::string tree_files_command(std::string_view dir) {
  return fmt::format("find {} -type f ! -path '*/.git/*'", quote_word(dir));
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

namespace {

std::string remove_command(const std::string& dir) { return "rm -rf -- " + quote_word(dir); }

// A clone-and-copy that failed: the call's error, and whether the private clone directory is
// still there (the copy command removes it itself, whatever the copy did).
struct CopyFailure {
  std::string error;
  bool clone_dir_left = true;
};

// Clones the reviewed ref into "{tmp}/repo" (git, else gh), checks that the clone holds the tree
// the review was shown and copies it into `target`.
boost::asio::awaitable<Remote<std::optional<CopyFailure>>> clone_reviewed_copy(const AppConfig& settings,
                                                                               const Source& src,
                                                                               const std::string& name,
                                                                               const std::string& tmp,
                                                                               const std::string& target) {
  const std::string clone = tmp + "/repo";
  const std::string address = fmt::format("https://github.com/{}/{}.git", src.owner, src.repo);
  auto git =
      co_await remote::run(settings, fmt::format("GIT_TERMINAL_PROMPT=0 git clone --depth 1 --branch {} -- {} {} 2>&1",
                                                 quote_word(src.ref), quote_word(address), quote_word(clone)));
  if (unreached(git)) co_return pass_up(git);
  if (!git) co_return CopyFailure{"SSH error during git clone: " + git.error().text};
  if (git->exit_status != 0) {
    if (auto ran = co_await remote::run(settings, remove_command(clone)); unreached(ran)) co_return pass_up(ran);
    // The token reaches gh through standard input, never through a command line.
    const std::string gh_clone = fmt::format("gh repo clone {} {} -- --branch {} 2>&1",
                                             quote_word(src.owner + "/" + src.repo), quote_word(clone),
                                             quote_word(src.ref));
    auto gh = src.token ? co_await remote::run(settings, "IFS= read -r GH_TOKEN; export GH_TOKEN; " + gh_clone,
                                               *src.token + "\n")
                        : co_await remote::run(settings, gh_clone);
    if (unreached(gh)) co_return pass_up(gh);
    if (!gh) co_return CopyFailure{"SSH error during gh clone fallback: " + gh.error().text};
    if (gh->exit_status != 0) {
      std::string_view reported = trim_unicode_space(gh->output);
      if (reported.empty()) reported = trim_unicode_space(git->output);
      co_return CopyFailure{"Failed to clone repository: " + clone_failure_text(reported)};
    }
  }

  // What was cloned must be the tree the review was shown.
  HttpClient client;
  auto tree = co_await fetch_tree(client, src);
  std::optional<std::string> expected = tree ? reviewed_tree_sha(*tree, src.sub_path) : std::nullopt;
  auto cloned = co_await remote::run(settings, fmt::format("git -C {} rev-parse --verify -q {}", quote_word(clone),
                                                           quote_word("HEAD:" + src.sub_path)));
  if (unreached(cloned)) co_return pass_up(cloned);
  std::string got = cloned && cloned->exit_status == 0 ? std::string(trim_unicode_space(cloned->output)) : "";
  if (!expected || got.empty() || got != *expected)
    co_return CopyFailure{fmt::format(
        "Refusing to copy the clone of '{}': its files are not the ones the review was shown (reviewed tree {}, "
        "cloned tree {}). Call download_pipeline again without user_reviewed_warnings to review the current source.",
        name, expected ? *expected : (tree ? std::string("unknown") : "unavailable: " + tree.error()),
        got.empty() ? std::string("unknown") : got)};

  const std::string source = src.sub_path.empty() ? clone : clone + "/" + src.sub_path;
  // A copy that failed is said, not listed as a download: the target would hold only part of the
  // reviewed files (or an older copy's).
  auto copied =
      co_await remote::run(settings, fmt::format("cp -rf -- {}/. {}/ 2>&1; s=$?; {}; exit $s", quote_word(source),
                                                 quote_word(target), remove_command(tmp)));
  if (unreached(copied)) co_return pass_up(copied);
  if (!copied) co_return CopyFailure{"Failed to move files: " + copied.error().text};
  if (copied->exit_status != 0)
    co_return CopyFailure{
        fmt::format("Failed to copy the pipeline into '{}': {}", target, trim_unicode_space(copied->output)), false};
  co_return std::optional<CopyFailure>();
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

  const AppConfig settings = co_await load_settings(tools);
  if (settings.github_token && !settings.github_token->empty()) src.token = settings.github_token;
  if (params.user_reviewed_warnings != true) co_return co_await fetch_pipeline_code_dump(src);

  // ---- second call: the actual download ----
  const std::string& name = record->name;
  if (!is_plain_pipeline_name(name))
    co_return mcp::ToolResult::error(fmt::format(
        "Refusing to download pipeline '{}': its registry name is not a plain directory name (letters, digits, "
        "spaces, '.', '_' and '-' only).",
        name));
  std::string base = params.output_dir ? windows_to_wsl(*params.output_dir) : std::string();
  if (!params.output_dir) base = AppConfig::resolve_path(settings.repo_path, settings.pipelines_dir);
  const std::string target = fmt::format("{}/{}", without_trailing_slashes(base), name);

  auto made = co_await remote::run(settings, "mkdir -p -- " + quote_word(target));
  if (unreached(made)) co_return pass_up(made);
  if (!made) co_return mcp::ToolResult::error("SSH error: " + made.error().text);
  if (made->exit_status != 0)
    co_return mcp::ToolResult::error(
        fmt::format("Cannot create directory '{}': {}", target, trim_unicode_space(made->output)));

  // A private directory per call: concurrent downloads never share a clone.
  auto tmp_made = co_await remote::run(settings, "mktemp -d \"${TMPDIR:-/tmp}/brindlex-clone-XXXXXXXX\"");
  if (unreached(tmp_made)) co_return pass_up(tmp_made);
  if (!tmp_made) co_return mcp::ToolResult::error("SSH error: " + tmp_made.error().text);
  const std::string tmp(trim_unicode_space(tmp_made->output));
  if (tmp_made->exit_status != 0 || !tmp.starts_with("/") || tmp.find('\n') != std::string::npos)
    co_return mcp::ToolResult::error("Cannot create a temporary clone directory: " + tmp);
  // One clean-up of the private clone directory, whichever step failed.
  auto copy = co_await clone_reviewed_copy(settings, src, name, tmp, target);
  if (!copy) co_return pass_up(copy);
  if (auto& failed = *copy) {
    if (failed->clone_dir_left) {
      if (auto removed = co_await remote::run(settings, remove_command(tmp)); unreached(removed))
        co_return pass_up(removed);
    }
    co_return mcp::ToolResult::error(std::move(failed->error));
  }

  auto listed = co_await remote::run(settings, tree_files_command(target));
  if (unreached(listed)) co_return pass_up(listed);
  const std::string files = listed && listed->exit_status == 0 ? tree_file_list(listed->output, target)
                                                               : std::string("(unable to list files)");
  if (auto ran = co_await remote::run(settings, "rm -rf -- " + quote_word(target + "/.git")); unreached(ran))
    co_return pass_up(ran);

  // Record which registry pipeline this copy is based on.
  const std::string crate_path = target + "/ro-crate-metadata.json";
  auto crate = co_await read_remote_bytes(settings, crate_path);
  if (unreached(crate)) co_return pass_up(crate);
  if (crate) {
    auto doc = nlohmann::json::parse(*crate, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded()) {
      const std::string based_on =
          fmt::format("{}/pipelines/{}", without_trailing_slashes(settings.registry_url), params.pipeline_id);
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
        text.clear();
        log::warn("brindlex_desktop::mcp::server", fmt::format("failed to write metadata: {}", e.what()));
      }
      if (!text.empty()) {
        auto written = co_await ssh_write_file(settings, crate_path, std::move(text));
        if (unreached(written)) co_return pass_up(written);
        if (!written)
          log::warn("brindlex_desktop::mcp::server", fmt::format("failed to write metadata: {}", written.error().text));
      }
    }
  }

  std::size_t count = static_cast<std::size_t>(std::count(files.begin(), files.end(), '\n'));
  if (!files.empty() && files.back() != '\n') ++count;
  co_return mcp::ToolResult::success(fmt::format(
      "Downloaded pipeline '{}' to {} (remote server)\nFiles ({}):\n{}\n\nNEXT — offer a summary (optional): ask the "
      "user, in their language, whether they want a detailed summary of what this pipeline does and how it is "
      "structured. If yes, call review_pipeline with pipeline_dir='{}' and present the summary per that tool's "
      "instructions. If no, continue without it. (The mandatory security review already ran before download; this "
      "summary is a separate, optional correctness/understanding aid.)",
      name, target, count, files, target));
}

}  // namespace brindlex
