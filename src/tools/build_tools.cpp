// The image build tools: build_image starts a detached docker build on the analysis machine,
// check_build_status follows it through the process list, Docker's image list and the build log.
#include "tools/build_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clean_content.hpp"
#include "core/path_translate.hpp"
#include "base/shell_escape.hpp"
#include "tools/confine.hpp"
#include "tools/docker_forms.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {


std::string build_log_path(const AppConfig& settings, std::string_view image_name) {
  return fmt::format("{}/build_{}.log", output_base(settings), image_name);
}

// The exit status of the build, written beside its log when "docker build" ends.
std::string build_status_path(std::string_view log_path) {
  std::string_view stem = log_path;
  if (stem.ends_with(".log")) stem.remove_suffix(4);
  return std::string(stem) + ".exit";
}

// The pid of the build's own shell, written beside its log when the build starts: the build is in
// progress while that pid lives and its status is not written. The process list cannot tell
// (Podman's docker wrapper shows as podman there, and it holds other users' builds too).
std::string build_pid_path(std::string_view log_path) {
  std::string_view stem = log_path;
  if (stem.ends_with(".log")) stem.remove_suffix(4);
  return std::string(stem) + ".pid";
}

bool has_dotdot_component(std::string_view name) {
  for (std::size_t at = 0;;) {
    const auto slash = name.find('/', at);
    if (name.substr(at, slash - at) == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

bool succeeded(const Remote<RemoteOutput>& result) { return result && result->exit_status == 0; }

bool has_text(const Remote<RemoteOutput>& result) { return result && !trim_unicode_space(result->output).empty(); }

// The image name sits inside a grep pattern and a find -name pattern; escaping their special
// characters makes it match only itself ("a.b" must not match a build of "axb", "a*" must not
// pick, and later remove, another image's log).
std::string backslash_escaped(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}
std::string grep_basic_literal(std::string_view text) { return backslash_escaped(text, "\\.[*^$"); }
std::string glob_literal(std::string_view text) { return backslash_escaped(text, "\\*?["); }

}  // namespace

const mcp::RecordDef<BuildParams>& BuildParams::def() {
  static const auto d = described_record<BuildParams>("BuildParams", {
      {"pipeline_dir", &BuildParams::pipeline_dir},
      {"image_name", &BuildParams::image_name}
  });
  return d;
}

constinit const ToolDef build_image_tool = tool<&build_image>("build_image");

ToolSet::Outcome build_image(const ToolSet& tools, const BuildParams& params) {
  if (auto refused = control_character_refusal({{"pipeline_dir", params.pipeline_dir}, {"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  if (auto refused = option_like_refusal({{"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  // A namespaced name ("ns/img") puts the log into a folder of its own; ".." would lead it out.
  if (has_dotdot_component(params.image_name))
    co_return mcp::ToolResult::error(
        fmt::format("Refused: image name '{}' has a '..' component, which no image name may have", params.image_name));
  const AppConfig settings = co_await load_settings(tools);
  const std::string log_path = build_log_path(settings, params.image_name);
  const std::string status_path = build_status_path(log_path);
  const std::string log_dir = std::filesystem::path(log_path).parent_path().generic_string();

  // A failure here shows up in the build log redirect (or the launch) below. The status of an
  // earlier build must not speak for this one.
  const std::string pid_path = build_pid_path(log_path);
  if (auto ran = co_await remote::run(settings, "mkdir -p -- " + quote_path(log_dir) + " && rm -f -- " +
                                                    quote_path(status_path) + " " + quote_path(pid_path));
      unreached(ran))
    co_return pass_up(ran);

  const std::string pipeline_dir = windows_to_wsl(params.pipeline_dir);
  // The background job's own streams go to /dev/null as well: a job still holding the SSH
  // channel's output would keep this call waiting until the build ends. --force-rm: a failed
  // step's container is removed too, not left behind on every failed build.
  const std::string launch = fmt::format(
      "{{ cd -- {} && nohup docker build --force-rm -t {} . > {} 2>&1; echo $? > {}; }} > /dev/null 2>&1 < /dev/null "
      "&\necho $! > {}; echo $!",
      quote_path(pipeline_dir), quote_word(params.image_name), quote_path(log_path), quote_path(status_path),
      quote_path(pid_path));
  auto started = co_await remote::run(settings, launch);
  if (unreached(started)) co_return pass_up(started);
  if (!started) co_return mcp::ToolResult::error(std::move(started.error().text));
  if (started->exit_status != 0) co_return mcp::ToolResult::error("Failed to start build");
  co_return mcp::ToolResult::success(fmt::format(
      "Docker build started in background (PID: {}).\nLog: {}\nNow call check_build_status with image_name='{}' "
      "every 10 seconds to monitor progress.",
      trim_unicode_space(started->output), log_path, params.image_name));
}

const mcp::RecordDef<CheckBuildParams>& CheckBuildParams::def() {
  static const auto d = described_record<CheckBuildParams>("CheckBuildParams", {
      {"image_name", &CheckBuildParams::image_name}
  });
  return d;
}

constinit const ToolDef check_build_status_tool = tool<&check_build_status>("check_build_status");

ToolSet::Outcome check_build_status(const ToolSet& tools, const CheckBuildParams& params) {
  if (auto refused = control_character_refusal({{"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  if (auto refused = option_like_refusal({{"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string& image = params.image_name;

  const AppConfig settings = co_await load_settings(tools);
  // A build started before builds kept their pid is looked for in the process list.
  const std::string started_log = build_log_path(settings, image);
  auto process = co_await remote::run(
      settings, "p=$(cat -- " + quote_path(build_pid_path(started_log)) + " 2>/dev/null); if [ -n \"$p\" ]; then [ -f " +
                    quote_path(build_status_path(started_log)) + " ] || { kill -0 \"$p\" 2>/dev/null && echo building; }; "
                    "else ps aux | grep " + quote_word("docker build.*" + grep_basic_literal(image)) +
                    " | grep -v grep | head -n 1; fi");
  if (unreached(process)) co_return pass_up(process);
  const bool building = has_text(process);

  auto images = co_await remote::run(settings, "docker images -q -- " + quote_word(image) + " 2>/dev/null");
  if (unreached(images)) co_return pass_up(images);
  const bool image_present = succeeded(images) && has_text(images);

  std::string log_path = build_log_path(settings, image);
  auto primary = co_await remote::run(settings, "test -f " + quote_path(log_path) + " && echo exists");
  if (unreached(primary)) co_return pass_up(primary);
  const bool primary_found =
      succeeded(primary) && trim_unicode_space(primary->output).find("exists") != std::string_view::npos;
  if (!primary_found) {
    const std::string pipelines = AppConfig::resolve_path(settings.repo_path, settings.pipelines_dir);
    auto found =
        co_await remote::run(settings, fmt::format("find {} -name {} 2>/dev/null | head -n 1", quote_path(pipelines),
                                                   quote_word("build_" + glob_literal(image) + ".log")));
    if (unreached(found)) co_return pass_up(found);
    if (succeeded(found) && has_text(found))
      log_path = std::string(trim_unicode_space(caller_lines(found->output, pipelines)));
  }

  auto tail = co_await remote::run(settings, "tail -30 -- " + quote_path(log_path) + " 2>/dev/null");
  if (unreached(tail)) co_return pass_up(tail);
  const std::string log_text = tail ? docker_said(tail->output) : std::string("Log not found");

  if (building) co_return mcp::ToolResult::success("Build in progress...\n\nRecent log:\n" + log_text);
  // An older image of the name does not make a failed rebuild a success.
  const std::string status_path = build_status_path(log_path);
  auto status = co_await remote::run(settings, "cat -- " + quote_path(status_path) + " 2>/dev/null");
  if (unreached(status)) co_return pass_up(status);
  const bool failed_status = succeeded(status) && has_text(status) && trim_unicode_space(status->output) != "0";
  if (!image_present || failed_status)
    co_return mcp::ToolResult::error(
        "Build failed.\n\nBuild log:\n" + log_text +
        "\n\nNext steps: Analyze the error above, fix the pipeline code (Dockerfile or Snakefile), then retry "
        "build_image. Only call cleanup_failed if you need to remove the Docker image before rebuilding.");
  if (auto ran = co_await remote::run(settings, "rm -f -- " + quote_path(log_path) + " " + quote_path(status_path) +
                                                    " " + quote_path(build_pid_path(log_path)));
      unreached(ran))
    co_return pass_up(ran);
  co_return mcp::ToolResult::success(
      fmt::format("Build completed successfully! Image '{}' is ready.\n\nFinal log:\n{}", image, log_text));
}

}  // namespace brindlex
