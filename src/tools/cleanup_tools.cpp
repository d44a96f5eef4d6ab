// The clean-up tools: cleanup_failed (what a failed run or build left behind) and delete_pipeline
// (a pipeline's source directory with its image and containers).
#include "tools/cleanup_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/clean_content.hpp"
#include "core/path_translate.hpp"
#include "base/shell_escape.hpp"
#include "base/text.hpp"
#include "tools/confine.hpp"
#include "tools/docker_forms.hpp"
#include "tools/remote_ops.hpp"
#include "tools/run_marker.hpp"

namespace brindlex {
namespace {

bool ran_cleanly(const Remote<RemoteOutput>& r) { return r && r->exit_status == 0; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// A resolved path (absolute, no trailing "/", strictly inside a base) split for the container
// removal, which mounts the parent and removes the name inside it: a mounted directory itself
// cannot be removed from inside the container.
std::pair<std::string, std::string> parent_and_name(const std::string& resolved) {
  const auto slash = resolved.rfind('/');
  return {slash == 0 ? std::string("/") : resolved.substr(0, slash), resolved.substr(slash + 1)};
}

std::string container_rm_command(const std::string& resolved) {
  auto [parent, name] = parent_and_name(resolved);
  return fmt::format("docker run --rm -v {} alpine rm -rf {}", quote_word(parent + ":/target"),
                     quote_word("/target/" + name));
}

}  // namespace

const mcp::RecordDef<CleanupFailedParams>& CleanupFailedParams::def() {
  static const auto d = described_record<CleanupFailedParams>("CleanupFailedParams", {
      {"image_name", &CleanupFailedParams::image_name},
      {"run_name", &CleanupFailedParams::run_name},
      {"remove_output", &CleanupFailedParams::remove_output},
      {"stop_running", &CleanupFailedParams::stop_running}
  });
  return d;
}

constinit const ToolDef cleanup_failed_tool = tool<&cleanup_failed>("cleanup_failed");

ToolSet::Outcome cleanup_failed(const ToolSet& tools, const CleanupFailedParams& params) {
  if (auto refused = control_character_refusal({{"image_name", params.image_name}, {"run_name", params.run_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string& image = params.image_name;
  const std::string& run = params.run_name;
  const bool remove_output = params.remove_output.value_or(false);
  const bool stop_running = params.stop_running.value_or(false);

  // The run name becomes a container name and a path below the output base.
  if (auto checked = check_run_name(run); !checked) co_return mcp::ToolResult::error(checked.error());

  const AppConfig settings = co_await load_settings(tools);
  const std::string output_dir = ToolSet::output_dir_for(settings, run);

  // The directory is checked before anything else runs, so a refused call changes nothing.
  std::string real_output_dir;
  if (remove_output) {
    auto inside = co_await resolve_inside(settings, output_base(settings), output_dir);
    if (unreached(inside)) co_return pass_up(inside);
    if (!inside)
      co_return mcp::ToolResult::error(
          fmt::format("Refusing to remove the output directory of run '{}': {}", run, inside.error().text));
    real_output_dir = std::move(*inside);
  }

  std::vector<std::string> report;

  auto running = co_await remote::run(settings, pipeline_containers_command(image, false));
  if (unreached(running)) co_return pass_up(running);
  if (ran_cleanly(running) && !trimmed(running->output).empty()) {
    if (!stop_running)
      co_return mcp::ToolResult::error(fmt::format(
          "Cannot clean up: image '{}' has running containers. Pass stop_running=true to stop them first, or stop "
          "them manually.",
          image));
    auto stopped = co_await remote::run(
        settings, pipeline_containers_command(image, false) + " | xargs -r docker stop 2>&1");
    if (unreached(stopped)) co_return pass_up(stopped);
    if (!stopped)
      co_return mcp::ToolResult::error(
          fmt::format("Error stopping running containers for '{}': {}", image, stopped.error().text));
    if (stopped->exit_status != 0)
      co_return mcp::ToolResult::error(
          fmt::format("Failed to stop running containers for '{}': {}", image, docker_said(stopped->output)));
    report.push_back("Stopped running containers for image: " + image);
  }

  const std::string container = run + "-run";
  auto container_removed =
      co_await remote::run(settings, fmt::format("docker rm {} 2>/dev/null", quote_word(container)));
  if (unreached(container_removed)) co_return pass_up(container_removed);
  if (ran_cleanly(container_removed)) report.push_back("Removed stopped container: " + container);

  std::optional<Remote<RemoteOutput>> found;
  if (remove_output) {
    found = co_await remote::run(settings, "test -d " + quote_word(real_output_dir));
    if (unreached(*found)) co_return pass_up(*found);
  }
  if (!remove_output) {
    report.push_back("Output directory preserved (Snakemake will resume from completed steps): " + output_dir);
  } else if (!ran_cleanly(*found)) {
    report.push_back("Output directory not found (already clean): " + output_dir);
  } else {
    auto removed = co_await remote::run(settings, "rm -rf " + quote_word(real_output_dir));
    if (unreached(removed)) co_return pass_up(removed);
    std::optional<Remote<RemoteOutput>> by_container;
    if (removed && removed->exit_status != 0) {
      by_container = co_await remote::run(settings, container_rm_command(real_output_dir));
      if (unreached(*by_container)) co_return pass_up(*by_container);
    }
    if (!removed) {
      report.push_back("Error removing output directory: " + removed.error().text);
    } else if (removed->exit_status == 0) {
      report.push_back("Removed output directory: " + output_dir);
    } else if (!ran_cleanly(*by_container)) {
      report.push_back("Failed to remove output directory (permission denied): " + trimmed(removed->output));
    } else {
      if (auto ran = co_await remote::run(settings, "mkdir -p " + quote_word(real_output_dir)); unreached(ran))
        co_return pass_up(ran);
      report.push_back("Removed output directory via Docker (root-owned files): " + output_dir);
    }
  }

  auto images = co_await remote::run(settings, fmt::format("docker images -q {} 2>/dev/null", quote_word(image)));
  if (unreached(images)) co_return pass_up(images);
  if (ran_cleanly(images)) {
    if (trimmed(images->output).empty()) {
      report.push_back("Docker image not found (already clean): " + image);
    } else {
      auto rmi = co_await remote::run(settings, fmt::format("docker rmi {} 2>&1", quote_word(image)));
      if (unreached(rmi)) co_return pass_up(rmi);
      if (!rmi)
        report.push_back("Error removing image: " + rmi.error().text);
      else if (rmi->exit_status != 0)
        report.push_back("Failed to remove image: " + docker_said(rmi->output));
      else
        report.push_back("Removed Docker image: " + image);
    }
  }

  if (auto ran = co_await remote::run(settings, "docker image prune -f --filter dangling=true 2>/dev/null");
      unreached(ran))
    co_return pass_up(ran);
  report.push_back("Pruned dangling images from incomplete builds.");

  co_return mcp::ToolResult::success(join_lines(report));
}

const mcp::RecordDef<DeletePipelineParams>& DeletePipelineParams::def() {
  static const auto d = described_record<DeletePipelineParams>("DeletePipelineParams", {
      {"pipeline_dir", &DeletePipelineParams::pipeline_dir},
      {"image_name", &DeletePipelineParams::image_name, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef delete_pipeline_tool = tool<&delete_pipeline>("delete_pipeline");

ToolSet::Outcome delete_pipeline(const ToolSet& tools, const DeletePipelineParams& params) {
  if (auto refused = control_character_refusal({{"pipeline_dir", params.pipeline_dir}, {"image_name", params.image_name.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string dir = windows_to_wsl(params.pipeline_dir);

  // Only a directory inside the pipelines base is removed; checked before anything runs.
  const AppConfig settings = co_await load_settings(tools);
  auto inside = co_await resolve_inside(settings, pipelines_base(settings), dir);
  if (unreached(inside)) co_return pass_up(inside);
  if (!inside)
    co_return mcp::ToolResult::error(
        fmt::format("Refusing to delete pipeline directory '{}': {}", dir, inside.error().text));
  const std::string real_dir = std::move(*inside);

  std::vector<std::string> report;
  // A step succeeds when it leaves its object gone, as the host confirms; the answer is an error
  // only when none did.
  bool any_succeeded = false;

  if (params.image_name) {
    const std::string& image = *params.image_name;
    if (auto ran = co_await remote::run(
            settings, pipeline_containers_command(image, false) + " | xargs -r docker stop >/dev/null 2>&1; " +
                          pipeline_containers_command(image, true) + " | xargs -r docker rm >/dev/null 2>&1");
        unreached(ran))
      co_return pass_up(ran);
    report.push_back("Stopped and removed containers for image: " + image);

    auto images = co_await remote::run(settings, fmt::format("docker images -q {} 2>/dev/null", quote_word(image)));
    if (unreached(images)) co_return pass_up(images);
    if (ran_cleanly(images)) {
      if (trimmed(images->output).empty()) {
        report.push_back("Docker image not found (already removed): " + image);
        any_succeeded = true;
      } else {
        auto rmi = co_await remote::run(settings, fmt::format("docker rmi {} 2>&1", quote_word(image)));
        if (unreached(rmi)) co_return pass_up(rmi);
        if (!rmi) {
          report.push_back("Error removing image: " + rmi.error().text);
        } else if (rmi->exit_status != 0) {
          report.push_back("Failed to remove image: " + docker_said(rmi->output));
        } else {
          report.push_back("Removed Docker image: " + image);
          any_succeeded = true;
        }
      }
    }
  }

  auto exists = co_await remote::run(settings, fmt::format("test -d {} && echo 'exists'", quote_word(real_dir)));
  if (unreached(exists)) co_return pass_up(exists);
  if (!ran_cleanly(exists) || trimmed(exists->output).find("exists") == std::string::npos) {
    report.push_back("Pipeline directory not found: " + dir);
    // Only an answer from the host confirms that the directory is absent.
    if (exists) any_succeeded = true;
  } else if (auto plain = co_await remote::run(settings, "rm -rf " + quote_word(real_dir)); ran_cleanly(plain)) {
    report.push_back("Removed pipeline directory: " + dir);
    any_succeeded = true;
  } else {
    if (unreached(plain)) co_return pass_up(plain);
    auto removed = co_await remote::run(settings, container_rm_command(real_dir));
    if (unreached(removed)) co_return pass_up(removed);
    if (!removed) {
      report.push_back("Error removing pipeline directory: " + removed.error().text);
    } else if (removed->exit_status != 0) {
      report.push_back("Failed to remove pipeline directory: " + trimmed(removed->output));
    } else {
      report.push_back("Removed pipeline directory via Docker (root-owned files): " + dir);
      any_succeeded = true;
    }
  }

  std::string text = join_lines(report);
  co_return any_succeeded ? mcp::ToolResult::success(std::move(text)) : mcp::ToolResult::error(std::move(text));
}

}  // namespace brindlex
