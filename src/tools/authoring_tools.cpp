// The authoring tools: templates and the generation guide, validation and review of a pipeline
// directory on the analysis machine.
#include "tools/authoring_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/clean_content.hpp"
#include "base/embedded.hpp"
#include "http/client.hpp"
#include "core/path_translate.hpp"
#include "core/rocrate.hpp"
#include "base/shell_escape.hpp"
#include "tools/authoring_remote.hpp"
#include "tools/authoring_review.hpp"
#include "tools/confine.hpp"
#include "tools/github.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex::embedded {
EmbeddedSet authoring();
}

namespace brindlex {
namespace {

// A name that is not in the embedded set comes back as an empty string and not as an error, so a
// mismatch shows up as a blank section in the tool's answer.
std::string authoring_file(std::string_view name) {
  auto bytes = find_embedded(embedded::authoring(), name);
  return bytes ? std::string(*bytes) : std::string();
}

// validate_pipeline walks these names in this order, which also sets the order of its error lines.
// It compares some of them as literals, so renaming one here means changing its check there too.
constexpr std::array<std::string_view, 5> kRequiredFiles = {"Snakefile", "Dockerfile", "config.yaml",
                                                             "ro-crate-metadata.json", "README.md"};

}  // namespace

// constinit makes the compiler reject the definition unless it can be initialised at compile time,
// so no start-up order of static objects matters. The extern declaration in the header gives this
// const object external linkage.
constinit const ToolDef get_templates_tool = tool<&get_templates>("get_templates");

ToolSet::Outcome get_templates(const ToolSet&) {
  co_return mcp::ToolResult::success(fmt::format(
      "=== Snakefile Template ===\n{}\n\n=== Dockerfile Template ===\n{}\n\n=== config.yaml Template ===\n{}\n\n"
      "=== ro-crate-metadata.json Template ===\n{}",
      authoring_file("Snakefile"), authoring_file("Dockerfile"), authoring_file("config.yaml"),
      authoring_file("ro-crate-metadata.json")));
}

constinit const ToolDef get_generation_guide_tool = tool<&get_generation_guide>("get_generation_guide");

ToolSet::Outcome get_generation_guide(const ToolSet&) {
  co_return mcp::ToolResult::success(authoring_file("generation_guide.md"));
}

const mcp::RecordDef<PipelineDirParams>& PipelineDirParams::def() {
  static const auto d = described_record<PipelineDirParams>("PipelineDirParams", {
      {"pipeline_dir", &PipelineDirParams::pipeline_dir}
  });
  return d;
}

constinit const ToolDef validate_pipeline_tool = tool<&validate_pipeline>("validate_pipeline");

// Problems are collected across the files, so one call reports them together; a refused parameter
// or an unreached host ends it at once. The call can also write: an empty author in the metadata
// file is filled in and the file replaced.
ToolSet::Outcome validate_pipeline(const ToolSet& tools, const PipelineDirParams& params) {
  if (auto refused = control_character_refusal({{"pipeline_dir", params.pipeline_dir}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string dir = windows_to_wsl(params.pipeline_dir);
  std::vector<std::string> errors;
  std::vector<std::string> notes;

  const AppConfig settings = co_await load_settings(tools);
  for (std::string_view name : kRequiredFiles) {
    const std::string path = fmt::format("{}/{}", dir, name);
    // Read raw: a cleaning step could cut a leading JSON object or blank lines.
    auto read = co_await read_remote_bytes(settings, path);
    // This comes before the missing-file test, or a lost connection would be reported as "Missing:
    // Snakefile".
    if (unreached(read)) co_return pass_up(read);
    if (!read) {
      errors.push_back(fmt::format("Missing: {}", name));
      continue;
    }
    const std::string text = decode_text(*read, "utf-8");
    if (trim_unicode_space(text).empty()) {
      errors.push_back(fmt::format("Empty: {}", name));
      continue;
    }
    if (name == "Snakefile" && text.find("rule all") == std::string::npos)
      errors.emplace_back("Snakefile: missing 'rule all'");
    // The rest of the loop body concerns the metadata file alone.
    if (name != "ro-crate-metadata.json") continue;

    auto metadata = parse_ro_crate_metadata(text);
    if (!metadata) {
      errors.push_back("ro-crate-metadata.json: invalid - " + metadata.error());
      continue;
    }
    if (metadata->name.empty()) errors.emplace_back("ro-crate-metadata.json: 'name' is empty");
    if (!metadata->author.empty()) continue;

    // Fill the author from the GitHub account the user signed in with.
    const bool connected = settings.github_token && !settings.github_token->empty();
    // The conditional keeps the request from being sent when there is no token; login is then
    // empty as well. That is why the next test looks at connected first: the other order would
    // blame GitHub for a login nobody asked for.
    auto login = connected ? co_await fetch_github_login(settings.github_token) : std::nullopt;
    if (!connected) {
      errors.emplace_back(
          "ro-crate-metadata.json: '#author.name' is empty and GitHub is not connected. Open the Brindlex app, "
          "complete the GitHub connection step, then re-run validate_pipeline (it will auto-fill the author from "
          "your GitHub login).");
      continue;
    }
    if (!login || login->empty()) {
      errors.emplace_back(
          "ro-crate-metadata.json: '#author.name' is empty and GitHub did not report a login for the connected "
          "account. Open the Brindlex app, connect GitHub again from the GitHub panel, then re-run "
          "validate_pipeline (it will auto-fill the author from your GitHub login).");
      continue;
    }

    // An empty reason after the steps below means that rewritten holds the new file text; anything
    // else is the cause of the failure.
    std::string reason;
    std::string rewritten;
    // The original text is parsed again as a whole, so that fields outside the metadata record
    // survive the rewrite. nlohmann::json keeps object keys sorted, so the written file may have
    // another key order and layout.
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      // The parse without exceptions gives no cause, so the text is parsed once more with them
      // just to get the message.
      try {
        (void)nlohmann::json::parse(text);
      } catch (const std::exception& e) {
        reason = fmt::format("parse: {}", e.what());
      }
    } else if (!doc.is_object() || !doc.contains("@graph") || !doc["@graph"].is_array()) {
      reason = "@graph is not an array";
    } else {
      for (auto& node : doc["@graph"]) {
        // On a node that is not an object, find returns end(), so taking the iterator before the
        // is_object test is harmless.
        auto id = node.find("@id");
        if (node.is_object() && id != node.end() && id->is_string() && *id == "#author") node["name"] = *login;
      }
      // dump throws when a string holds invalid UTF-8.
      try {
        rewritten = doc.dump(2);
      } catch (const std::exception& e) {
        reason = fmt::format("serialize: {}", e.what());
      }
    }
    if (!reason.empty()) {
      errors.push_back(fmt::format(
          "ro-crate-metadata.json: '#author.name' is empty and auto-fill failed to rewrite the file ({}).", reason));
      continue;
    }
    auto written = co_await ssh_write_file(settings, path, std::move(rewritten));
    if (unreached(written)) co_return pass_up(written);
    if (written)
      notes.push_back(
          fmt::format("Auto-filled '#author.name' in ro-crate-metadata.json with '{}' from your GitHub login.", *login));
    else
      errors.push_back(fmt::format(
          "ro-crate-metadata.json: '#author.name' was empty and auto-fill via SSH failed ({}). Check your SSH "
          "connection and re-run validate_pipeline; it will retry the fix automatically.",
          written.error().text));
  }

  if (!errors.empty()) co_return mcp::ToolResult::error(fmt::format("Validation errors:\n{}", fmt::join(errors, "\n")));
  std::string text = "Validation passed. All files present and valid.";
  if (!notes.empty()) {
    text += "\n\nNotes:";
    for (const auto& note : notes) text += "\n- " + note;
  }
  co_return mcp::ToolResult::success(std::move(text));
}

constinit const ToolDef review_pipeline_tool = tool<&review_pipeline>("review_pipeline");

// Lists the directory once, splits the names into source and other files, then reads sources until
// the byte budget is spent. A single unreadable file does not stop the review; it is named in the
// report as left out.
ToolSet::Outcome review_pipeline(const ToolSet& tools, const PipelineDirParams& params) {
  if (auto refused = control_character_refusal({{"pipeline_dir", params.pipeline_dir}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  ReviewInput input;
  input.dir = windows_to_wsl(params.pipeline_dir);
  while (!input.dir.empty() && input.dir.back() == '/') input.dir.pop_back();

  const AppConfig settings = co_await load_settings(tools);
  // With -type f, symbolic links are not listed either. In a -path pattern "*" also matches "/",
  // so .git folders are skipped at any depth.
  auto listing =
      co_await remote::run(settings, fmt::format("find {} -type f ! -path '*/.git/*'", quote_path(input.dir)));
  if (unreached(listing)) co_return pass_up(listing);
  if (!listing)
    co_return mcp::ToolResult::error(fmt::format("SSH error while listing '{}': {}", input.dir, listing.error().text));
  // find names every file, and the folder in its complaints, as it was given the folder.
  if (listing->exit_status != 0)
    co_return mcp::ToolResult::error(fmt::format("Cannot list pipeline directory '{}': {}", input.dir,
                                                 trim_unicode_space(caller_form(listing->output, input.dir))));
  const std::string listed = caller_lines(listing->output, input.dir);

  // Cutting this prefix gives relative names: with "/data/p" as the directory,
  // "/data/p/rules/a.smk" becomes "rules/a.smk".
  const std::string prefix = input.dir + "/";
  std::vector<std::string> sources;
  // rest and line are views into listed, which has to outlive the loop; emplace_back makes the
  // copies that are kept.
  std::string_view rest = listed;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim_unicode_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || !line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    (is_code_review_target(line) ? sources : input.not_reviewed).emplace_back(line);
  }
  // find gives names in directory order. Sorting makes the report repeatable, and with it the
  // choice of files that fall outside the budget.
  std::sort(sources.begin(), sources.end());
  std::sort(input.not_reviewed.begin(), input.not_reviewed.end());
  if (sources.empty())
    co_return mcp::ToolResult::error(fmt::format(
        "No reviewable source files found in '{}'. Check the path is a pipeline directory.", input.dir));

  // Counts kept bytes, not file sizes. The test comes before the read, so the last file may
  // overshoot: five files of 40,000 bytes reach 200,000 and the sixth is left out unread, while a
  // total of 199,999 still admits one more file, for 239,999 at the most.
  std::size_t budget = 0;
  for (auto& path : sources) {
    if (budget >= kReviewBudget) {
      input.left_out.push_back(std::move(path));
      continue;
    }
    auto read = co_await read_remote_bytes(settings, fmt::format("{}/{}", input.dir, path));
    if (unreached(read)) co_return pass_up(read);
    if (!read) {
      input.left_out.push_back(std::move(path));
      continue;
    }
    // path is moved from here, so its last use has to be the read above.
    ShownFile file = make_shown_file(std::move(path), decode_text(*read, "utf-8"));
    budget += file.kept;
    input.shown.push_back(std::move(file));
  }
  co_return mcp::ToolResult::success(build_review_report(input));
}

}  // namespace brindlex
