// publish_pipeline: registers a pipeline that upload_pipeline pushed to GitHub, with the next
// version committed into its metadata and tagged once the registry accepted it.
#include "tools/publish_pipeline.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/confine.hpp"
#include "tools/github.hpp"
#include "tools/publish_http.hpp"
#include "tools/publish_version.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

using json = nlohmann::json;

// Failed requests and undecodable bodies leave as RPC errors through this, while refusals the user
// can act on are returned as tool results.
mcp::ToolOutcome internal_error(std::string message) {
  return std::unexpected(mcp::RpcError{mcp::kInternalError, std::move(message)});
}

// The pipeline name of an RO-Crate file's text: the "./" node's name, else a top-level name.
std::string crate_name(const std::optional<std::string>& text) {
  // A file that could not be fetched, text that is not JSON and a document without a usable name
  // all give an empty string, so the caller has one case to test.
  if (!text) return {};
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  // Once there is an "@graph" array it alone decides: a "./" node without a string name gives an
  // empty result, and a top-level name is not consulted.
  if (doc.contains("@graph") && doc["@graph"].is_array()) {
    for (const auto& node : doc["@graph"])
      if (node.is_object() && node.contains("@id") && node["@id"] == "./")
        return node.contains("name") && node["name"].is_string() ? node["name"].get<std::string>() : std::string();
    return {};
  }
  return doc.contains("name") && doc["name"].is_string() ? doc["name"].get<std::string>() : std::string();
}

// The directory after the first "pipelines" segment of the address.
std::string directory_name(std::string url) {
  // Walks the address segment by segment. For ".../tree/main/pipelines/demo/x" the segment
  // "pipelines" sets the flag and the next pass returns "demo". An address that ends at
  // "pipelines" gives an empty string.
  url = without_trailing_slashes(std::move(url));
  std::string_view rest = url;
  bool after = false;
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (after) return std::string(segment);
    after = segment == "pipelines";
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

// Gives 0 when the id is missing, is not an integer or does not fit, so 0 stands for no usable id
// in the messages below.
std::int64_t id_of(const json& j) {
  if (!j.is_object() || !j.contains("pipeline_id")) return 0;
  const json& id = j["pipeline_id"];
  // Unsigned values are range-checked before the cast, which would otherwise turn
  // 9223372036854775808 into a negative id.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() > INT64_MAX ? 0 : static_cast<std::int64_t>(id.get<std::uint64_t>());
  return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}

// The fallback covers a missing member, a member of another type and a body that is not an object,
// so callers can pass an answer on without checking its shape.
std::string text_of(const json& j, const char* key, std::string fallback) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
}

}  // namespace

const mcp::RecordDef<PublishPipelineParams>& PublishPipelineParams::def() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto d = described_record<PublishPipelineParams>("PublishPipelineParams", {
      {"github_url", &PublishPipelineParams::github_url},
      {"forked_from", &PublishPipelineParams::forked_from}
  });
  return d;
}

constinit const ToolDef publish_pipeline_tool = tool<&publish_pipeline>("publish_pipeline");

// Everything up to the duplicate search only reads. After it the order matters: choose the
// version, commit it to main, read main's head, post to the registry, and tag last. A failed
// commit or tag does not undo the publish and is reported as a note.
ToolSet::Outcome publish_pipeline(const ToolSet& tools, const PublishPipelineParams& params) {
  if (auto refused = control_character_refusal({{"github_url", params.github_url}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const AppConfig settings = co_await load_settings(tools);
  if (!settings.github_token || settings.github_token->empty())
    co_return mcp::ToolResult::error(
        "GitHub login is required. Please open the Brindlex app, connect GitHub from the GitHub panel, and try again.");
  // Trailing slashes go so that the paths appended below, such as "/api/publish", do not start
  // with a double slash.
  const std::string base = without_trailing_slashes(settings.registry_url);
  // The publish body carries the token: only over https (or to this machine).
  if (auto refusal = registry_token_refusal(base)) co_return mcp::ToolResult::error(std::move(*refusal));
  HttpClient client;
  // The empty members are filled in below, once the address is parsed and the name is known. The
  // context holds the client by reference, so the client must be declared first and outlive it.
  PublishContext ctx{client, *settings.github_token, {}, {}, false, {}, base};

  HttpRequest account;
  account.url = github_api_url("/user");
  account.headers = github_headers(ctx.token);
  auto user = co_await send_http(client, std::move(account));
  if (!user) co_return internal_error(user.error());
  auto user_body = json_body(*user);
  if (!user_body) co_return internal_error(user_body.error());
  // The login is compared with the author of a registry entry of the same name, to tell the user's
  // own pipeline from somebody else's.
  const std::string login = text_of(*user_body, "login", "");

  // This flag also selects the file that the version is committed into, through crate_path, so it
  // must be set before the publish_version functions run.
  ctx.directory_form = params.github_url.find("/pipelines/") != std::string::npos;
  auto ref = parse_github_url(params.github_url);
  if (!ref || !is_github_name(ref->owner) || !is_github_name(ref->repo))
    co_return mcp::ToolResult::error("Invalid GitHub URL: " + params.github_url);
  ctx.owner = ref->owner;
  ctx.repo = ref->repo;

  // The directory form takes the name from the address without a request; otherwise the RO-Crate
  // file at the repository root supplies it.
  std::string name = ctx.directory_form
                         ? directory_name(params.github_url)
                         : crate_name(co_await fetch_github_file(client, ctx.owner, ctx.repo, "ro-crate-metadata.json", ctx.token));
  // A second attempt: the directory form now reads the file under the parsed sub-path, and the
  // other form asks for the root file once more.
  if (name.empty()) {
    const std::string path = ctx.directory_form ? fmt::format("{}/ro-crate-metadata.json", ref->sub_path)
                                                : std::string("ro-crate-metadata.json");
    name = crate_name(co_await fetch_github_file(client, ctx.owner, ctx.repo, path, ctx.token));
  }
  if (name.empty())
    co_return mcp::ToolResult::error(fmt::format(
        "Cannot publish {}: no pipeline name was found in its ro-crate-metadata.json on GitHub. Check the address, "
        "and that upload_pipeline has pushed the pipeline.",
        params.github_url));
  // The name becomes a GitHub ref (the version tag) and, in the directory form, a path.
  if (!github_safe_path(tag_stem(name) + "/v1.0.0") || name.find('/') != std::string::npos)
    co_return mcp::ToolResult::error(fmt::format(
        "Cannot publish '{}': the pipeline name cannot form a version tag (it must not hold '/', a line feed, a "
        "carriage return or NUL, or be '.' or '..').",
        name));
  ctx.publish_name = name;

  // Passing forked_from skips this search. That is how the second call gets through after the user
  // has answered one of the two questions below.
  if (!params.forked_from) {
    HttpRequest search;
    search.url = base + "/api/pipelines?q=" + form_urlencode(name);
    // The search is a courtesy check: if the request fails or the answer is not a list, publishing
    // goes on.
    if (auto found = co_await send_http(client, std::move(search))) {
      if (auto list = json_body(*found); list && list->is_array()) {
        for (const auto& e : *list) {
          // The query may also return other names, so only an exact match counts. The first one
          // settles the matter, because both paths after it return.
          if (!e.is_object() || !e.contains("name") || e["name"] != name) continue;
          const std::string author = text_of(e, "author", "");
          const std::int64_t id = id_of(e);
          const std::string version = text_of(e, "version", "?");
          if (author != login)
            co_return mcp::ToolResult::error(fmt::format(
                "A pipeline named '{}' already exists by '{}' (v{}, ID: {}).\nAsk the user:\n1. Change the pipeline name "
                "to avoid conflict\n2. Mark as 'Based on' this pipeline (call publish_pipeline again with forked_from={})",
                name, author, version, id, id));
          co_return mcp::ToolResult::error(fmt::format(
              "Your pipeline '{}' v{} already exists in the registry (ID: {}).\nAsk the user whether to publish as a "
              "version upgrade of the existing pipeline.\nIf yes: call publish_pipeline again with forked_from={}.\nIf "
              "no: the user should change the pipeline name and retry.",
              name, version, id, id));
        }
      }
    }
  }

  // The head is read after the commit so that it includes the version commit when that succeeded.
  // If the commit failed, the head is simply what main holds, and the publish continues with it.
  const std::string version = (co_await choose_publish_version(ctx)).text();
  const std::string tag = fmt::format("{}/v{}", tag_stem(name), version);
  const auto commit_failed = co_await commit_publish_version(ctx, version);
  const auto head = co_await read_main_head(ctx);

  json body = {{"github_url", params.github_url},
               {"github_token", ctx.token},
               {"forked_from", params.forked_from ? json(*params.forked_from) : json(nullptr)}};
  // The registry is told the tag and its commit only when there is a head to tag. The tag itself
  // does not exist yet at this point.
  if (head) {
    body["git_tag"] = tag;
    body["commit_sha"] = *head;
  }
  HttpRequest publish;
  publish.method = "POST";
  publish.url = base + "/api/publish";
  publish.headers = {{"Content-Type", "application/json"}};
  publish.body = body.dump();
  auto published = co_await send_http(client, std::move(publish));
  if (!published) co_return internal_error(published.error());
  auto answer = json_body(*published);
  if (!answer) co_return internal_error(answer.error());
  // The status is checked after decoding so that the registry's own error text can be shown. A
  // body that cannot be decoded is an internal error whatever the status.
  if (published->status < 200 || published->status > 299)
    co_return mcp::ToolResult::error("Publish failed: " + text_of(*answer, "error", "Unknown error"));

  std::optional<std::string> tag_failed;
  // Tagging waits for the registry's acceptance: a tag left by a refused publish would be counted
  // by choose_publish_version and push the next version up.
  if (head) tag_failed = co_await create_version_tag(ctx, tag, *head);

  const std::int64_t id = id_of(*answer);
  std::string text = fmt::format("Successfully published '{}' v{} to the registry!\nWeb page: {}/pipelines/{}\nPipeline ID: {}",
                                 text_of(*answer, "name", "unknown"), version, base, id, id);
  // From here on the pipeline is registered, so problems on the GitHub side are added to the
  // success text instead of turning it into an error.
  if (commit_failed)
    text += fmt::format("\n\nNote: v{} was not committed into ro-crate-metadata.json on GitHub: {}.", version, *commit_failed);
  if (!head)
    text += fmt::format("\n\nNote: the main branch could not be read, so no version tag was made for v{}.", version);
  else if (tag_failed)
    text += fmt::format("\n\nNote: the version tag {} could not be created: {}.", tag, *tag_failed);
  co_return mcp::ToolResult::success(std::move(text));
}

}  // namespace brindlex
