// The clean-up tools: cleanup_failed (what a failed run or build left behind) and delete_pipeline
// (a pipeline's source directory with its image and containers).
#include "tools/cleanup_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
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

// True needs both a result and exit status 0; the first test also guards the dereference in the
// second.
bool ran_cleanly(const Remote<RemoteOutput>& r) { return r && r->exit_status == 0; }

// The separator goes in front of a line once there is text, so the result has no trailing newline:
// "a" and "b" give "a\nb".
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
  // "/data/out/run1" gives "/data/out" and "run1". For "/run1" the slash is at 0 and the part
  // before it would be empty, so the parent is written as "/".
  const auto slash = resolved.rfind('/');
  return {slash == 0 ? std::string("/") : resolved.substr(0, slash), resolved.substr(slash + 1)};
}

// For "/data/out/run1" this mounts "/data/out" as /target and removes "/target/run1". The
// container runs as root by default, so it can delete files that the SSH user may not.
std::string container_rm_command(const std::string& resolved) {
  auto [parent, name] = parent_and_name(resolved);
  return fmt::format("docker run --rm -v {} alpine rm -rf -- {}", quote_word(parent + ":/target"),
                     quote_word("/target/" + name));
}

// The image's line: removed, not there ("Docker image not found ({absent}): ..."), or why it
// could not be listed or removed; with whether the image is gone now.
boost::asio::awaitable<Remote<std::pair<std::string, bool>>> remove_image(const AppConfig& settings,
                                                                        const std::string& image,
                                                                        std::string_view absent) {
  using Line = std::pair<std::string, bool>;
  // With -q Docker prints just ids, so empty output with exit status 0 means that no such image
  // exists. The status has to be tested first, because 2>&1 puts error text into the same output.
  auto images = co_await remote::run(settings, fmt::format("docker images -q -- {} 2>&1", quote_word(image)));
  // An unreached host is handed up as an error and not as a report line, so that the caller ends
  // its call instead of going on with further steps.
  if (unreached(images)) co_return std::unexpected(std::move(images.error()));
  if (!images) co_return Line{"Could not list Docker images for " + image + ": " + images.error().text, false};
  if (images->exit_status != 0)
    co_return Line{"Could not list Docker images for " + image + ": " + docker_said(images->output), false};
  if (docker_said(images->output).empty())
    co_return Line{fmt::format("Docker image not found ({}): {}", absent, image), true};
  // Without -f, Docker refuses to remove an image that a container still uses, which is why both
  // callers deal with the containers first.
  auto rmi = co_await remote::run(settings, fmt::format("docker rmi -- {} 2>&1", quote_word(image)));
  if (unreached(rmi)) co_return std::unexpected(std::move(rmi.error()));
  if (!rmi) co_return Line{"Error removing image: " + rmi.error().text, false};
  if (rmi->exit_status != 0) co_return Line{"Failed to remove image: " + docker_said(rmi->output), false};
  co_return Line{"Removed Docker image: " + image, true};
}

// What `... | xargs -r docker stop` (or rm) did: the containers it names, none, or Docker's error.
std::string containers_line(const Remote<RemoteOutput>& acted, bool stopping, const std::string& image) {
  // The verb serves the failure and "nothing to do" lines; the past forms for success are spelled
  // out at the end.
  const char* verb = stopping ? "stop" : "remove";
  if (!acted) return fmt::format("Could not {} the containers of image {}: {}", verb, image, acted.error().text);
  const std::string said = docker_said(acted->output);
  // xargs exits with a non-zero status when docker fails for even one container, so others may
  // have been stopped or removed all the same. The text therefore says "every container" and not
  // "the containers".
  if (acted->exit_status != 0)
    return fmt::format("Could not {} every container of image {}: {}", verb, image, said);
  // With -r, xargs does not start docker when the list is empty, which gives status 0 and no
  // output. For image "x" the line is "No running containers of image x to stop." or "No
  // containers of image x to remove."
  if (said.empty())
    return fmt::format("No {}containers of image {} to {}.", stopping ? "running " : "", image, verb);
  // Docker prints one id a line; "a1\nb2" becomes "a1 b2" to fit the single report line.
  std::string ids = said;
  std::replace(ids.begin(), ids.end(), '\n', ' ');
  return fmt::format("{} containers of image {}: {}", stopping ? "Stopped" : "Removed", image, ids);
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

// Works from the containers outwards: stop what runs, remove the run's container, then the output
// directory, the image and dangling images. Containers come first because a live one could still
// write to the output and would block removing the image. Once the running containers are dealt
// with, a failed step becomes a report line and the next step goes on; only an unreached host
// still ends the call.
ToolSet::Outcome cleanup_failed(const ToolSet& tools, const CleanupFailedParams& params) {
  if (auto refused = control_character_refusal({{"image_name", params.image_name}, {"run_name", params.run_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  if (auto refused = option_like_refusal({{"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string& image = params.image_name;
  const std::string& run = params.run_name;
  // Both flags default to the choice that destroys less: output is kept, and running containers
  // make the call fail instead of being stopped.
  const bool remove_output = params.remove_output.value_or(false);
  const bool stop_running = params.stop_running.value_or(false);

  // The run name becomes a container name and a path below the output base.
  if (auto checked = check_run_name(run); !checked) co_return mcp::ToolResult::error(checked.error());

  const AppConfig settings = co_await load_settings(tools);
  // This form appears in the messages; the commands that test and remove the directory use the
  // resolved path below.
  const std::string output_dir = ToolSet::output_dir_for(settings, run);

  // The directory is checked before anything else runs, so a refused call changes nothing.
  std::string real_output_dir;
  // Without remove_output the resolved path stays empty, so any new use of it must stay behind the
  // same flag.
  if (remove_output) {
    auto inside = co_await resolve_inside(settings, output_base(settings), output_dir);
    if (unreached(inside)) co_return pass_up(inside);
    if (!inside)
      co_return mcp::ToolResult::error(
          fmt::format("Refusing to remove the output directory of run '{}': {}", run, inside.error().text));
    real_output_dir = std::move(*inside);
  }

  std::vector<std::string> report;

  // Where Docker cannot be asked, nothing of it is touched, and the answer says so.
  auto unreachable = co_await docker_unreachable(settings);
  if (unreached(unreachable)) co_return pass_up(unreachable);
  // The result has two layers: the outer one tells whether the question could be put to the host,
  // the inner optional holds the reason when Docker did not answer. An empty inner value means
  // Docker is there.
  const bool docker_reached = !*unreachable;
  if (!docker_reached)
    report.push_back(docker_unreachable_text(**unreachable) +
                     "\nNo container or image was stopped, removed or pruned.");

  // Three states matter later: not asked because Docker is unreachable, asked without a usable
  // answer, and answered. Only the last allows the output directory to be removed.
  std::optional<Remote<RemoteOutput>> running;
  if (docker_reached) {
    running = co_await remote::run(settings, pipeline_containers_command(image, false));
    if (unreached(*running)) co_return pass_up(*running);
  }
  // A failed listing skips this block without an error; the call goes on, but runs_known is then
  // false and the output directory is kept.
  if (running && ran_cleanly(*running) && !trimmed((*running)->output).empty()) {
    if (!stop_running)
      co_return mcp::ToolResult::error(fmt::format(
          "Cannot clean up: image '{}' has running containers. Pass stop_running=true to stop them first, or stop "
          "them manually.",
          image));
    // The containers are listed anew inside the pipe, so one that started or ended since the check
    // above is taken into account.
    auto stopped = co_await remote::run(
        settings, pipeline_containers_command(image, false) + " | xargs -r docker stop 2>&1");
    if (unreached(stopped)) co_return pass_up(stopped);
    if (!stopped)
      co_return mcp::ToolResult::error(
          fmt::format("Error stopping running containers for '{}': {}", image, stopped.error().text));
    // Stopping early here leaves the output directory, the container and the image untouched while
    // something may still be running.
    if (stopped->exit_status != 0)
      co_return mcp::ToolResult::error(
          fmt::format("Failed to stop running containers for '{}': {}", image, docker_said(stopped->output)));
    report.push_back("Stopped running containers for image: " + image);
  }

  // A run named "a1" has the container "a1-run". In the command below, exit status 3 is its own
  // signal for "no such container" and adds no report line. docker rm is used without -f, so a
  // container that is still running is not removed but reported with Docker's message.
  const std::string container = run + "-run";
  if (docker_reached) {
    // A container that is not there is no failure; one that is there and stays is.
    auto container_removed = co_await remote::run(
        settings, fmt::format("if docker inspect {0} >/dev/null 2>&1; then docker rm {0} 2>&1; else exit 3; fi",
                              quote_word(container)));
    if (unreached(container_removed)) co_return pass_up(container_removed);
    if (ran_cleanly(container_removed))
      report.push_back("Removed stopped container: " + container);
    else if (!container_removed)
      report.push_back("Could not remove container " + container + ": " + container_removed.error().text);
    else if (container_removed->exit_status != 3)
      report.push_back("Could not remove container " + container + ": " + docker_said(container_removed->output));
  }

  // A run whose containers could not be listed may still be writing into its output.
  const bool runs_known = running && ran_cleanly(*running);
  // Filled just when removal is wanted and the containers are known. The branches below must keep
  // their order, since the third dereferences found and relies on the first two having ruled out
  // the empty case.
  std::optional<Remote<RemoteOutput>> found;
  if (remove_output && runs_known) {
    found = co_await remote::run(settings, "test -d " + quote_path(real_output_dir));
    if (unreached(*found)) co_return pass_up(*found);
  }
  if (!remove_output) {
    report.push_back("Output directory preserved (Snakemake will resume from completed steps): " + output_dir);
  } else if (!runs_known) {
    report.push_back(fmt::format(
        "Output directory kept: Docker could not be asked whether a container of image '{}' still writes to it: {}",
        image, output_dir));
  } else if (!ran_cleanly(*found)) {
    report.push_back("Output directory not found (already clean): " + output_dir);
  } else {
    // The plain removal is tried first; a non-zero exit, typically from files owned by root, leads
    // to the removal through a container. What the first attempt managed to delete stays deleted.
    auto removed = co_await remote::run(settings, "rm -rf -- " + quote_path(real_output_dir));
    if (unreached(removed)) co_return pass_up(removed);
    // Set exactly when the plain removal ran and failed. The chain below tests "no result" and
    // "status 0" first, so by_container has a value where it is dereferenced.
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
      // On this path an empty directory is put back, created by the remote user instead of root.
      // Only an unreached host matters here; the exit status of mkdir is not looked at.
      if (auto ran = co_await remote::run(settings, "mkdir -p -- " + quote_path(real_output_dir)); unreached(ran))
        co_return pass_up(ran);
      report.push_back("Removed output directory via Docker (root-owned files): " + output_dir);
    }
  }

  if (docker_reached) {
    // The text stands in the "not found" line. Whether the image is gone does not affect this
    // tool's answer, so only the first half of the pair is used.
    auto image_line = co_await remove_image(settings, image, "already clean");
    if (unreached(image_line)) co_return pass_up(image_line);
    report.push_back(image_line->first);

    // This reaches beyond the given image: it prunes the dangling images of the whole Docker host.
    auto pruned = co_await remote::run(settings, "docker image prune -f --filter dangling=true 2>&1");
    if (unreached(pruned)) co_return pass_up(pruned);
    if (!pruned)
      report.push_back("Could not prune dangling images: " + pruned.error().text);
    else if (pruned->exit_status != 0)
      report.push_back("Could not prune dangling images: " + docker_said(pruned->output));
    else
      report.push_back("Pruned dangling images from incomplete builds.");
  }

  // Reaching this point is a success even when single steps failed; their lines in the report are
  // the only sign of it.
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

// Resolves the directory first, then handles the containers and the image if a name was given, and
// the directory last. Trouble with Docker does not keep the directory from being removed, and the
// answer combines the lines of all steps tried.
ToolSet::Outcome delete_pipeline(const ToolSet& tools, const DeletePipelineParams& params) {
  if (auto refused = control_character_refusal({{"pipeline_dir", params.pipeline_dir}, {"image_name", params.image_name.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  if (auto refused = option_like_refusal({{"image_name", params.image_name.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string dir = windows_to_wsl(params.pipeline_dir);

  // Only a directory inside the pipelines base is removed; checked before anything runs.
  const AppConfig settings = co_await load_settings(tools);
  auto inside = co_await resolve_inside(settings, pipelines_base(settings), dir);
  if (unreached(inside)) co_return pass_up(inside);
  if (!inside)
    co_return mcp::ToolResult::error(
        fmt::format("Refusing to delete pipeline directory '{}': {}", dir, inside.error().text));
  // Commands act on this resolved path, while the report shows dir, the form derived from the
  // caller's parameter.
  const std::string real_dir = std::move(*inside);

  std::vector<std::string> report;
  // A step succeeds when it leaves its object gone, as the host confirms; the answer is an error
  // only when none did.
  bool any_succeeded = false;

  // Without an image name nothing is asked of Docker here; it may still be needed at the end to
  // remove the directory.
  if (params.image_name) {
    const std::string& image = *params.image_name;
    auto unreachable = co_await docker_unreachable(settings);
    if (unreached(unreachable)) co_return pass_up(unreachable);
    if (*unreachable) {
      report.push_back(docker_unreachable_text(**unreachable) + "\nThe containers and the image of " + image +
                       " were not stopped or removed.");
    } else {
      // Each step prints the containers Docker acted on, one id a line, and its errors.
      for (const bool stopping : {true, false}) {
        // The first pass lists running containers and stops them, the second lists with the flag
        // turned round and removes them. The order matters, because docker rm without -f refuses a
        // running container.
        auto acted = co_await remote::run(settings, pipeline_containers_command(image, !stopping) + " | xargs -r docker " +
                                                        (stopping ? "stop" : "rm") + " 2>&1");
        if (unreached(acted)) co_return pass_up(acted);
        // These lines are for information and do not touch any_succeeded, so stopping containers
        // alone does not make the call a success.
        report.push_back(containers_line(acted, stopping, image));
      }
      auto image_line = co_await remove_image(settings, image, "already removed");
      if (unreached(image_line)) co_return pass_up(image_line);
      report.push_back(image_line->first);
      // An image that was not there counts as well, since remove_image returns true for it.
      any_succeeded = any_succeeded || image_line->second;
    }
  }

  auto exists = co_await remote::run(settings, fmt::format("test -d {} && echo 'exists'", quote_path(real_dir)));
  if (unreached(exists)) co_return pass_up(exists);
  // Both the exit status and the printed word are needed to take the directory as present. A
  // command that gave no result also lands in this branch, but is not counted as a success.
  if (!ran_cleanly(exists) || trimmed(exists->output).find("exists") == std::string::npos) {
    report.push_back("Pipeline directory not found: " + dir);
    // Only an answer from the host confirms that the directory is absent.
    if (exists) any_succeeded = true;
  } else if (auto plain = co_await remote::run(settings, "rm -rf -- " + quote_path(real_dir)); ran_cleanly(plain)) {
    report.push_back("Removed pipeline directory: " + dir);
    any_succeeded = true;
  } else {
    // plain is still in scope in this else branch. An unreached host has to be sorted out before
    // the container is tried; any other failure, even one without an exit status, goes on to it.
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
  // One success is enough: if the image was removed but the directory was not, the answer is a
  // success whose text holds the failure line. It is an error only if neither the image nor the
  // directory is confirmed gone.
  co_return any_succeeded ? mcp::ToolResult::success(std::move(text)) : mcp::ToolResult::error(std::move(text));
}

}  // namespace brindlex
