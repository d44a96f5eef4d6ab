// The workspace summary: the assistant's first call.
#include "tools/workspace_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <string>

#include "base/blocking.hpp"
#include "ssh/destination.hpp"
#include "tools/remote_ops.hpp"
#include "tools/github.hpp"

namespace brindlex {

// Built at compile time, as constinit demands, so other static objects can refer to it whatever
// the order of initialisation. The function it wraps is defined further down; the declaration in
// the header is what lets its address be taken here.
constinit const ToolDef get_workspace_info_tool = tool<&get_workspace_info>("get_workspace_info");

// Gathers everything first and formats it once at the end. A missing base path or GitHub login
// does not fail the call: each becomes a placeholder in the text.
ToolSet::Outcome get_workspace_info(const ToolSet& tools) {
  const AppConfig settings = co_await load_settings(tools);

  // With one repo per pipeline, github_repo is left out of the summary even if it is set, since
  // uploads then need a name from the user.
  const std::string upload_mode = settings.per_pipeline_repo
                                      ? std::string("per-pipeline repo (ask user for repo name when uploading)")
                                      : fmt::format("single repo ({})", settings.github_repo);
  // The closing instructions quote "(not connected)" word for word, so the two texts must change
  // together.
  const std::string github = (co_await fetch_github_login(settings.github_token)).value_or("(not connected)");
  // The placeholder is for display only: the three directories below are resolved from the raw
  // repo_path, empty or not.
  const std::string base = settings.repo_path.empty() ? std::string("(not set)") : settings.repo_path;
  // What the user's ~/.ssh/config makes of the settings' host: where the commands really go.
  const SshTarget target = settings.ssh_target();
  // This piece carries its own line feed, so an empty host drops the whole line and leaves no
  // blank one. The lambda copies target, so the blocking work does not depend on this coroutine's
  // local.
  const std::string reached =
      target.host.empty() ? std::string()
                          : "- SSH destination: " + co_await run_blocking([target] { return ssh::describe_destination(target); }) + "\n";

  // Arguments fill the braces by position: user, host and port share one line, then reached
  // supplies a complete line or nothing.
  co_return mcp::ToolResult::success(fmt::format(
      "Workspace Configuration:\n"
      "- Base path (repo_path): {}\n"
      "- Pipelines directory: {}\n"
      "- Input directory: {}\n"
      "- Output directory: {}\n"
      "- SSH: {}@{}:{}\n"
      "{}"
      "- GitHub: {}\n"
      "- Upload mode: {}\n"
      "\n"
      "When creating pipelines, save files under the Pipelines directory.\n"
      "When preparing input data, use prepare_input to download from a URL or symlink a server path into the Input "
      "directory. Pass the returned path as input_dir to dry_run or execute_pipeline.\n"
      "When executing pipelines, outputs are automatically stored under the Output directory.\n"
      "To view result files, use list_files and read_file directly on the output path.\n"
      "To remove input files, use remove_input.\n"
      "When generating ro-crate-metadata.json, use the GitHub login above as the default `#author.name`. If GitHub is "
      "(not connected), leave the author empty for now — validate_pipeline will auto-fill it once the user connects "
      "GitHub from the Brindlex app.",
      base, AppConfig::resolve_path(settings.repo_path, settings.pipelines_dir),
      AppConfig::resolve_path(settings.repo_path, settings.input_dir),
      AppConfig::resolve_path(settings.repo_path, settings.output_dir), settings.ssh_user, settings.ssh_host,
      settings.ssh_port, reached, github, upload_mode));
}

}  // namespace brindlex
