// The run tools: execute_pipeline launches a run in the background and watches its first ~45 s,
// dry_run asks Snakemake inside the pipeline's image for its plan.
#include "tools/run_tools.hpp"
#include "core/config.hpp"


#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clean_content.hpp"
#include "base/log.hpp"
#include "core/path_translate.hpp"
#include "core/rocrate.hpp"
#include "base/shell_escape.hpp"
#include "tools/confine.hpp"
#include "tools/docker_forms.hpp"
#include "tools/mounts.hpp"
#include "tools/remote_ops.hpp"
#include "tools/run_marker.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kServerTarget = "brindlex_desktop::mcp::server";
constexpr std::uint32_t kDefaultCores = 8;

std::mutex schedule_mutex;
WatchSchedule& schedule_slot() {
  static WatchSchedule schedule;
  return schedule;
}

// Checks at about 10, 25 and 45 s from the call's start; the answer comes by kAnswerBy.
WatchSchedule default_schedule() {
  using std::chrono::seconds;
  return {seconds(10), seconds(25), seconds(45)};
}

// Clients give up on a tool call after 60 s; the watch's answer is due well before.
constexpr std::chrono::seconds kAnswerBy{50};
// Polls (0.2 s each) for Docker to create the container before the launch answers, at most.
constexpr std::int64_t kCreationPolls = 100;

std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The last line of the trimmed launch output (what the launch found), "unknown" when empty.
std::string last_line(std::string_view output) {
  std::string_view text = trim_unicode_space(output);
  if (text.empty()) return "unknown";
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

WatchSchedule run_watch_schedule() {
  std::lock_guard lock(schedule_mutex);
  return schedule_slot().empty() ? default_schedule() : schedule_slot();
}

void set_run_watch_schedule_for_testing(WatchSchedule schedule) {
  std::lock_guard lock(schedule_mutex);
  schedule_slot() = std::move(schedule);
}

const mcp::RecordDef<ExecuteParams>& ExecuteParams::def() {
  static const auto d = described_record<ExecuteParams>("ExecuteParams", {
      {"image_name", &ExecuteParams::image_name},
      {"run_name", &ExecuteParams::run_name},
      {"input_dir", &ExecuteParams::input_dir},
      {"cores", &ExecuteParams::cores},
      {"needs_docker_socket", &ExecuteParams::needs_docker_socket, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef execute_pipeline_tool = tool<&execute_pipeline>("execute_pipeline");

ToolSet::Outcome execute_pipeline(const ToolSet& tools, const ExecuteParams& params, const mcp::Progress& progress) {
  const auto began = std::chrono::steady_clock::now();
  if (auto refused = control_character_refusal({{"image_name", params.image_name}, {"run_name", params.run_name}, {"input_dir", params.input_dir}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  // The image name stands where docker run reads its options.
  if (auto refused = option_like_refusal({{"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  // The run name becomes a container name and a directory below the output base.
  if (auto valid = check_run_name(params.run_name); !valid) co_return mcp::ToolResult::error(valid.error());

  const std::uint32_t cores = params.cores.value_or(kDefaultCores);
  const AppConfig settings = co_await load_settings(tools);
  const std::string out = ToolSet::output_dir_for(settings, params.run_name);
  const std::string container = params.run_name + "-run";
  const std::string log_path = without_trailing_slashes(out) + "/pipeline.log";
  const std::string in = windows_to_wsl(params.input_dir);

  // Where Docker cannot be asked, no run can start: said before anything is changed.
  auto unreachable = co_await docker_unreachable(settings);
  if (unreached(unreachable)) co_return pass_up(unreachable);
  if (*unreachable)
    co_return mcp::ToolResult::error(docker_unreachable_text(**unreachable) + "\nNo run was started.");

  auto mount_set =
      co_await build_mount_set(settings, params.image_name, in, out, params.needs_docker_socket.value_or(false));
  if (!mount_set) co_return pass_up(mount_set);
  const MountSet& mounts = *mount_set;

  // A container of this run that still runs may have worked for hours: it is never replaced.
  // One that has stopped is (its results stay in the output directory).
  const std::string inspect =
      fmt::format("docker inspect -f '{{{{.State.Running}}}}' {} 2>/dev/null", quote_word(container));
  auto state = co_await remote::run(settings, inspect);
  if (unreached(state)) co_return pass_up(state);
  if (state && state->exit_status == 0 && trim_unicode_space(state->output) == "true")
    co_return mcp::ToolResult::error(fmt::format(
        "Refused: run '{0}' is still running in container '{1}'. Follow it with check_status (run_name='{0}') or "
        "list_running_pipelines; to start it again, stop it first with cleanup_failed (image_name='{2}', "
        "run_name='{0}', stop_running=true) or wait until it ends.",
        params.run_name, container, params.image_name));
  if (auto ran = co_await remote::run(settings, fmt::format("docker rm -f {} 2>/dev/null", quote_word(container)));
      unreached(ran))
    co_return pass_up(ran);
  if (auto ran = co_await remote::run(settings, "mkdir -p -- " + quote_path(out)); unreached(ran))
    co_return pass_up(ran);
  // Snakemake runs as PID 1 of its container, which ignores docker stop's SIGTERM: a stopped or
  // force-removed run dies by SIGKILL and leaves its locks behind, and the resumed run would stop at
  // "Directory cannot be locked". This run's container is gone now, so they are stale; they belong
  // to the container's root, so a throw-away container removes them.
  // The run's container can write there: a link in place of either directory is left alone, so
  // the root container never empties a directory elsewhere.
  if (auto ran = co_await remote::run(settings,
                                      fmt::format("locks={}; [ ! -L \"${{locks%/locks}}\" ] && [ ! -L \"$locks\" ] && "
                                                  "[ -n \"$(ls -A -- \"$locks\" 2>/dev/null)\" ] && "
                                                  "docker run --rm -v \"$locks:/locks\" alpine sh -c 'rm -f /locks/*'",
                                                  quote_path(without_trailing_slashes(out) + "/.snakemake/locks")));
      unreached(ran))
    co_return pass_up(ran);

  RunMarkerStart marker{params.run_name, params.image_name, std::nullopt, std::nullopt, container, in, {}};
  if (mounts.pipeline_dir) {
    const std::string metadata_path = without_trailing_slashes(*mounts.pipeline_dir) + "/ro-crate-metadata.json";
    auto metadata_text = co_await remote::run(settings, "cat -- " + quote_path(metadata_path));
    if (unreached(metadata_text)) co_return pass_up(metadata_text);
    if (metadata_text && metadata_text->exit_status == 0) {
      if (auto metadata = parse_ro_crate_metadata(clean_content(metadata_text->output))) {
        marker.pipeline = metadata->name;
        marker.based_on = metadata->based_on;
      }
    }
  }
  marker.started_at = rfc3339_utc(std::chrono::system_clock::now());
  const std::string marker_path = run_marker_path(out);
  auto written = co_await ssh_write_file(settings, marker_path, run_marker_text(marker));
  if (unreached(written)) co_return pass_up(written);
  if (!written)
    log::warn(kServerTarget, "failed to write run metadata: " + written.error().text, {{"path", marker_path}});

  // Each remote step after this gets what is left before the answer is due (at least a second).
  auto left = [&] {
    const auto rest = std::chrono::duration_cast<std::chrono::seconds>(kAnswerBy - (std::chrono::steady_clock::now() - began));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(rest.count(), 1));
  };
  // `docker run` goes on in the background under a waiter that records how the client ended; the
  // launch waits until Docker has created the container or the client has ended without one (its
  // exit status and words are then the answer): the exit of the background job's `&` says
  // nothing about Docker. The wait leaves ten seconds of the answer's time for reading the log; a
  // `sleep` without fractions counts as five polls.
  const std::int64_t creation_polls =
      std::clamp<std::int64_t>(5 * (static_cast<std::int64_t>(left()) - 10), 1, kCreationPolls);
  const std::string docker_run = fmt::format(
      "docker run --entrypoint snakemake --name {0} {1}{2}{3}{4}{5} -v {6}{7} -v {8} -w /output {9} --cores {10} "
      "--rerun-incomplete --snakefile /pipeline/Snakefile --configfile /pipeline/config.yaml",
      quote_word(container), image_label_option(params.image_name), mounts.pipeline_mount, mounts.socket_mounts,
      mounts.host_path_mounts, mounts.host_environment, quote_word(in + ":/input:ro"), mounts.symlink_mounts,
      quote_word(out + ":/output"), quote_word(params.image_name), cores);
  const std::string record = launch_client_path(out);
  const std::string launch =
      launch_with_record(docker_run, log_path, record) +
      fmt::format("i=0; while [ $i -lt {1} ]; do "
                  "if docker inspect -f '{{{{.State.Status}}}}' {0} >/dev/null 2>&1; then {2}echo \"created $p\"; exit 0; fi; "
                  "if ! kill -0 \"$w\" 2>/dev/null; then wait \"$w\"; echo \"ended $?\"; exit 1; fi; "
                  "sleep 0.2 2>/dev/null || {{ sleep 1; i=$((i + 4)); }}; i=$((i + 1)); done; {2}echo \"waiting $p\"",
                  quote_word(container), creation_polls, recorded_client_pid(record));
  auto launched = co_await remote::run(settings, launch);
  if (unreached(launched)) co_return pass_up(launched);
  // The link went while the launch ran: its client may have been started.
  if (!launched && launched.error().kind == SshFailureKind::lost)
    co_return mcp::ToolResult::error(fmt::format(
        "The connection to the analysis machine was lost while run '{0}' was being launched: {1}\nWhether its "
        "container '{2}' was created is not known: the run may be going on there. Follow it with check_status "
        "(run_name='{0}') once the machine can be reached again.",
        params.run_name, launched.error().text, container));
  if (!launched) co_return mcp::ToolResult::error(std::move(launched.error().text));
  const std::string said = last_line(launched->output);
  const std::string log_cat = "tail -n 30 -- " + quote_path(log_path) + " 2>&1";
  if (!said.starts_with("created ")) {
    auto log_text = co_await remote::run_within(settings, log_cat, left());
    // Not reached now, the launch's own answer still stands (its client may go on).
    const std::string words = log_text    ? docker_said(log_text->output)
                              : unreached(log_text) ? "(log not read: " + log_text.error().text + ")"
                                                    : log_text.error().text;
    if (said.starts_with("waiting "))
      co_return mcp::ToolResult::success(fmt::format(
          "docker run has not created container '{}' yet (it may still be pulling the image); it goes on in the "
          "background. Follow it with check_status (run_name='{}').\nLog file: {}\n\n{}",
          container, params.run_name, log_path, words));
    co_return mcp::ToolResult::error(fmt::format(
        "The run failed: docker run ended ({}) without creating container '{}'.\nLog: {}\n\n{}",
        said.starts_with("ended ") ? "exit status " + said.substr(6) : "launch output: " + said, container, log_path,
        words.empty() ? docker_said(launched->output) : words));
  }
  const std::string pid = said.substr(8);

  // The watch: timer waits, so the call holds no thread between its checks. It looks at the times
  // of the schedule, counted from the call's start, and answers by kAnswerBy: clients give up on a
  // call after 60 s (the MCP TypeScript SDK's default request timeout, Claude Desktop, Codex CLI),
  // and an answer they never see makes an assistant launch the run again.
  const auto executor = co_await boost::asio::this_coro::executor;
  const WatchSchedule schedule = run_watch_schedule();
  const auto watched = std::chrono::duration_cast<std::chrono::seconds>(schedule.back()).count();
  const std::string state_of =
      fmt::format("docker inspect -f '{}' {} 2>&1", kContainerStateTemplate, quote_word(container));
  // The run is going on from here: a machine that cannot be reached now says nothing of it.
  auto link_lost = [&](const RemoteFailure& failure) {
    return mcp::ToolResult::success(fmt::format(
        "Pipeline started in container '{0}', but the connection to the analysis machine was lost while watching it: "
        "{1}\nThe run may still be running there. Follow it with check_status (run_name='{2}') once the machine can "
        "be reached again.\nOutput directory: {3}\nLog file: {4}",
        container, failure.text, params.run_name, out, log_path));
  };
  for (const auto at : schedule) {
    boost::asio::steady_timer timer(executor, began + at);
    co_await timer.async_wait(boost::asio::use_awaitable);

    auto state = co_await remote::run_within(settings, state_of, left());
    if (unreached(state)) co_return link_lost(state.error());
    if (!state)
      co_return mcp::ToolResult::success(fmt::format(
          "Pipeline started in container '{}', but its state could not be read within {}s: {}\nOutput directory: "
          "{}\nLog file: {}\nFollow it with check_status (run_name='{}').",
          container, kAnswerBy.count(), state.error().text, out, log_path, params.run_name));
    const std::string answer = docker_said(state->output);
    if (state->exit_status != 0) {
      // Docker could not say: either it cannot be asked any more or the container is gone.
      auto gone = co_await docker_unreachable(settings);
      if (unreached(gone)) co_return link_lost(gone.error());
      if (*gone) co_return mcp::ToolResult::error(docker_unreachable_text(**gone));
      co_return mcp::ToolResult::error(fmt::format(
          "The run's container '{}' does not exist (it was removed while starting?). Docker: {}\nOutput directory: "
          "{}\nLog: {}",
          container, answer, out, log_path));
    }
    const std::optional<ContainerState> seen = parse_container_state(answer);
    // Still "created" after its client has ended (Podman's start that failed): it never starts.
    std::optional<LaunchClient> ended_client;
    if (seen && seen->phase == ContainerPhase::pending && seen->status == "created") {
      auto client = co_await read_launch_client(settings, out);
      if (unreached(client)) co_return link_lost(client.error());
      if (client->ended()) ended_client = *client;
    }
    if (!seen || seen->phase == ContainerPhase::running || (seen->phase == ContainerPhase::pending && !ended_client)) {
      // The last check's news is the answer itself: a report sent just before it can reach the
      // client in the same read as the answer, and clients drop progress of a call answered.
      if (at == schedule.back()) continue;
      co_await progress.report(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(at).count()),
                               static_cast<double>(watched),
                               fmt::format("Pipeline is running (no errors in first {}s)",
                                           std::chrono::duration_cast<std::chrono::seconds>(at).count()));
      continue;
    }

    const std::string& exit_code = seen->exit_code;
    auto log_tail = co_await remote::run_within(settings, log_cat, left());
    if (unreached(log_tail)) co_return link_lost(log_tail.error());
    const std::string tail_text = (log_tail && log_tail->exit_status == 0) ? docker_said(log_tail->output)
                                  : log_tail ? "(no log available: " + docker_said(log_tail->output) + ")"
                                             : "(no log available: " + log_tail.error().text + ")";
    if (exit_code == "0" && !ended_client)
      co_return mcp::ToolResult::success(
          fmt::format("Pipeline completed successfully!\nOutput directory: {}\nLog: {}\n\n{}", out, log_path, tail_text));
    // A container whose start failed never ran: the reason is in the log, from docker run.
    const std::string how =
        ended_client ? (ended_client->exit_status
                            ? "could not start: docker run ended with exit status " + *ended_client->exit_status
                            : std::string("could not start: docker run ended without its exit status recorded"))
        : seen->phase == ContainerPhase::start_failed ? "could not start, exit code " + (exit_code.empty() ? "unknown" : exit_code)
                                                      : "exited with code " + (exit_code.empty() ? "unknown" : exit_code);
    co_return mcp::ToolResult::error(fmt::format(
        "Pipeline FAILED early (within {}s): its container {}. Do NOT call cleanup_failed — "
        "intermediate results are preserved.\n"
        "Fix the Snakefile and re-run execute_pipeline with the SAME run_name. Snakemake will skip completed steps "
        "automatically.\nContainer: {}\nOutput directory: {}\nLog: {}\n\n{}",
        watched, how, container, out, log_path, tail_text));
  }
  co_return mcp::ToolResult::success(fmt::format(
      "Pipeline is running (no errors in first {}s). PID: {}, container: '{}'.\nOutput directory: {}\nLog file: {}\n"
      "The user can check progress anytime (even in a new session) with list_running_pipelines.",
      watched, pid, container, out, log_path));
}

const mcp::RecordDef<DryRunParams>& DryRunParams::def() {
  static const auto d = described_record<DryRunParams>("DryRunParams", {
      {"image_name", &DryRunParams::image_name},
      {"input_dir", &DryRunParams::input_dir},
      {"output_dir", &DryRunParams::output_dir},
      {"cores", &DryRunParams::cores},
      {"needs_docker_socket", &DryRunParams::needs_docker_socket, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef dry_run_tool = tool<&dry_run>("dry_run");

ToolSet::Outcome dry_run(const ToolSet& tools, const DryRunParams& params) {
  if (auto refused = control_character_refusal(
          {{"image_name", params.image_name}, {"input_dir", params.input_dir}, {"output_dir", params.output_dir.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  if (auto refused = option_like_refusal({{"image_name", params.image_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::uint32_t cores = params.cores.value_or(kDefaultCores);
  const AppConfig settings = co_await load_settings(tools);
  const std::string base = output_base(settings);
  const std::string in = windows_to_wsl(params.input_dir);
  const bool named = params.output_dir && !params.output_dir->empty();

  // Without an output directory the plan is made in a scratch directory of its own per call:
  // a fixed name could be a link planted by a pipeline's container, and the clearing below runs
  // as root. mktemp makes it fresh, so it is a real directory inside the output base.
  std::string out;
  if (named) {
    out = windows_to_wsl(*params.output_dir);
    if (auto ran = co_await remote::run(settings, "mkdir -p -- " + quote_path(out)); unreached(ran))
      co_return pass_up(ran);
  } else {
    auto made = co_await remote::run(settings, scratch_command(base));
    if (unreached(made)) co_return pass_up(made);
    if (!made) co_return mcp::ToolResult::error(std::move(made.error().text));
    out = std::string(trim_unicode_space(made->output));
    if (made->exit_status != 0 || !is_scratch_of(out, base))
      co_return mcp::ToolResult::error(fmt::format("Cannot create a scratch directory in '{}': {}", base, out));
  }
  auto mount_set =
      co_await build_mount_set(settings, params.image_name, in, out, params.needs_docker_socket.value_or(false));
  if (!mount_set) co_return pass_up(mount_set);
  const MountSet& mounts = *mount_set;

  const std::string command = fmt::format(
      "docker run --rm --entrypoint snakemake {}{}{}{} -v {}{} -v {} -w /output {} --cores {} "
      "--rerun-incomplete --snakefile /pipeline/Snakefile --configfile /pipeline/config.yaml -n -p",
      mounts.pipeline_mount, mounts.socket_mounts, mounts.host_path_mounts, mounts.host_environment,
      quote_word(in + ":/input:ro"), mounts.symlink_mounts, quote_word(out + ":/output"), quote_word(params.image_name),
      cores);
  auto ran = co_await remote::run(settings, command);
  if (unreached(ran)) co_return pass_up(ran);
  mcp::ToolResult answer = !ran ? mcp::ToolResult::error(std::move(ran.error().text))
                                : mcp::ToolResult{docker_said(ran->output), ran->exit_status != 0};

  // Snakemake in the container writes as root: the scratch directory is cleared from a container,
  // after checking again that it is still a real directory in the output base.
  if (!named) {
    if (auto cleared = co_await remote::run(settings, clear_scratch_command(out, base)); unreached(cleared))
      co_return pass_up(cleared);
  }
  co_return answer;
}

std::string scratch_command(std::string_view base) {
  const std::string b = quote_word(base);
  return fmt::format("mkdir -p -- {0} && d=$(mktemp -d -- {0}/.dry_run_tmp.XXXXXXXXXX) && chmod 755 -- \"$d\" && "
                     "printf '%s\\n' \"$d\"",
                     b);
}

bool is_scratch_of(std::string_view dir, std::string_view base) {
  const std::string prefix = std::string(base) + "/.dry_run_tmp.";
  return dir.size() > prefix.size() && dir.starts_with(prefix) &&
         dir.substr(prefix.size()).find_first_of("/\n\r'") == std::string_view::npos;
}

std::string clear_scratch_command(std::string_view dir, std::string_view base) {
  const std::string d = quote_word(dir);
  return fmt::format(
      "test -d {0} && ! test -L {0} && test \"$(cd -P -- {0}/.. && pwd)\" = \"$(cd -P -- {1} && pwd)\" && "
      "{{ docker run --rm -v {2} alpine sh -c 'rm -rf /target/* /target/.[!.]* /target/..?*'; rmdir -- {0}; }}",
      d, quote_word(base), quote_word(std::string(dir) + ":/target"));
}

}  // namespace brindlex
