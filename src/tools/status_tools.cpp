// The run status tools: check_status follows one run's container and completes its run marker,
// list_running_pipelines lists every run of the workspace from the markers.
#include "tools/status_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clean_content.hpp"
#include "base/log.hpp"
#include "base/shell_escape.hpp"
#include "tools/confine.hpp"
#include "tools/docker_forms.hpp"
#include "tools/remote_ops.hpp"
#include "tools/run_marker.hpp"
#include "tools/run_progress.hpp"
#include "tools/run_scan.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kServerTarget = "brindlex_desktop::mcp::server";
constexpr std::size_t kLogTailLimit = 200;


std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The status line of a container that has not ended: RUNNING, or where it runs no process (yet)
// what Docker says of it, so that no outcome is claimed before there is one.
std::string unfinished_status_line(const ContainerState& state) {
  if (state.phase == ContainerPhase::running) return "Status: RUNNING";
  if (state.status == "created" || state.status == "configured" || state.status == "initialized")
    return fmt::format("Status: STARTING (container {}, not started yet)", state.status);
  return fmt::format("Status: RUNNING (container {})", state.status);
}

// The termination_reason of a run whose container could not start, in Docker's words where it
// gave any.
std::string start_failure_reason(const ContainerState& state) {
  std::string reason = fmt::format("FAILED — its container could not start (exit code: {})", state.exit_code);
  if (!state.error.empty()) reason += ": " + state.error;
  return reason;
}

// The completed marker of such a run: its reason as above, and no time it finished.
std::string start_failure_marker_text(std::string_view current, const ContainerState& state,
                                      const std::string& reason) {
  auto object = nlohmann::json::parse(completed_run_marker_text(current, state.exit_code, state.oom_killed, ""));
  object["finished_at"] = nullptr;
  object["termination_reason"] = reason;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string string_or(const nlohmann::json& object, const char* key, std::string_view fallback) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// At most `limit` bytes, cut back to a character boundary so no UTF-8 sequence is split.
std::string cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// "name Up 5 minutes" -> "Up 5 minutes": the line split at white space, its first word dropped.
std::string status_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  std::string joined;
  for (std::size_t w = 1; w < words.size(); ++w) {
    if (w > 1) joined += ' ';
    joined += words[w];
  }
  return joined;
}

// The last line of a log, its words about why it ended; empty for an empty log.
std::string last_line(std::string_view log) {
  std::string_view text = trim_unicode_space(log);
  if (auto lf = text.rfind('\n'); lf != std::string_view::npos) text.remove_prefix(lf + 1);
  return std::string(trim_unicode_space(text));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The last `lines` lines of a run's log, only when it is a regular file: a link put in its place
// (create_symlink can) would show another file's content without the consent read_file asks for.
// Anything else at the path exits 3, printing what it is; no file exits 1 ("no such file"); a
// host without `tail` exits 127; tail's own errors are its output.
std::string log_tail_command(std::string_view path, int lines) {
  return fmt::format(
      "if test -L {0}; then echo 'a symbolic link'; exit 3; elif test -e {0} && ! test -f {0}; then "
      "if test -d {0}; then echo 'a directory'; else echo 'not a regular file'; fi; exit 3; fi; "
      "if ! test -e {0}; then echo 'no such file'; exit 1; fi; "
      "command -v tail >/dev/null 2>&1 || exit 127; tail -n {1} -- {0} 2>&1",
      quote_path(path), lines);
}

constexpr int kNotRegular = 3;
constexpr int kNoTail = 127;
constexpr std::string_view kNoTailText = "(log not read: the analysis machine has no `tail` command)";

// What the log tail of a run shows, from the tail command's exit status and cleaned output.
std::string log_tail_text(int exit_status, std::string_view output) {
  if (exit_status == 0) return cut_at_char_boundary(docker_said(output), kLogTailLimit);
  if (exit_status == kNotRegular)
    return fmt::format("(log not shown: it is {}, not a regular file)", trim_unicode_space(output));
  if (exit_status == kNoTail) return std::string(kNoTailText);
  return "(no log)";
}

// A run's state as a word, from Docker's status of its container ("Up 5 minutes", "Exited (1) 3
// minutes ago"): as check_status names the outcome (termination_reason), or none when the
// status is neither.
std::optional<std::string> state_of_container(std::string_view status) {
  if (status.starts_with("Up")) return "RUNNING (" + std::string(status) + ")";
  // Not started yet, or its start failed: only the container's exit code (check_status) tells.
  if (status.starts_with("Created"))
    return std::string("NOT STARTED (its container was created; check_status tells whether it could not start)");
  if (!status.starts_with("Exited (")) return std::nullopt;
  const auto close = status.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string reason = termination_reason(status.substr(8, close - 8), false);
  return reason.substr(0, reason.find(' '));
}

}  // namespace

const mcp::RecordDef<StatusParams>& StatusParams::def() {
  static const auto d = described_record<StatusParams>("StatusParams", {
      {"run_name", &StatusParams::run_name}
  });
  return d;
}

constinit const ToolDef check_status_tool = tool<&check_status>("check_status");

ToolSet::Outcome check_status(const ToolSet& tools, const StatusParams& params) {
  if (auto refused = control_character_refusal({{"run_name", params.run_name}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string& run_name = params.run_name;
  if (auto valid = check_run_name(run_name); !valid) co_return mcp::ToolResult::error(std::move(valid.error()));

  const AppConfig settings = co_await load_settings(tools);
  const std::string output_dir = ToolSet::output_dir_for(settings, run_name);
  const std::string container = run_name + "-run";
  const std::string run_dir = without_trailing_slashes(output_dir);
  const std::string log_path = run_dir + "/pipeline.log";
  const std::string marker_path = run_marker_path(run_dir);

  auto inspected = co_await remote::run(
      settings, fmt::format("docker inspect -f '{}' {} 2>/dev/null", kContainerStateTemplate, quote_word(container)));
  if (unreached(inspected)) co_return pass_up(inspected);

  std::string log_text;
  auto tail = co_await remote::run(settings, log_tail_command(log_path, 50));
  if (unreached(tail)) co_return pass_up(tail);
  if (!tail)
    log_text = "(cannot read log: " + tail.error().text + ")";
  else if (tail->exit_status == kNotRegular)
    log_text = fmt::format("(log not shown: it is {}, not a regular file)", trim_unicode_space(tail->output));
  else if (tail->exit_status == kNoTail)
    log_text = std::string(kNoTailText);
  else if (tail->exit_status != 0)
    log_text = trim_unicode_space(tail->output).empty()
                   ? fmt::format("(log not available: tail ended with exit status {})", tail->exit_status)
                   : fmt::format("(log not available: {})", trim_unicode_space(tail->output));
  else
    log_text = docker_said(tail->output);
  // The latest progress line, looked for in the whole log only when the tail has none.
  std::optional<std::string> progress;
  if (tail && tail->exit_status == 0) {
    progress = latest_progress(log_text);
    if (!progress) {
      auto found = co_await remote::run(settings, progress_grep_command(quote_path(log_path)));
      if (unreached(found)) co_return pass_up(found);
      if (found && found->exit_status == 0) progress = latest_progress(found->output);
    }
  }

  std::optional<ContainerState> state =
      inspected && inspected->exit_status == 0 ? parse_container_state(inspected->output) : std::nullopt;
  // Still "created" after its launch's client has ended (Podman's start that failed): it never
  // starts, and the client's words say why.
  std::optional<std::string> client_reason;
  if (state && state->phase == ContainerPhase::pending && state->status == "created") {
    auto client = co_await read_launch_client(settings, run_dir);
    if (unreached(client)) co_return pass_up(client);
    if (client->ended()) {
      const std::string words = tail && tail->exit_status == 0 ? last_line(log_text) : std::string();
      client_reason = client_start_failure_reason(*client, words.empty() ? state->error : words);
      state->phase = ContainerPhase::start_failed;
      state->exit_code = client->exit_status.value_or("unknown");
    }
  }
  if (state) {
    if (state->phase == ContainerPhase::running || state->phase == ContainerPhase::pending)
      co_return mcp::ToolResult::success(
          fmt::format("{}\nContainer: {}\nOutput: {}\nLog ({}):\n{}",
                      with_progress_line(unfinished_status_line(*state), progress), container, output_dir, log_path,
                      log_text));

    // A container whose start failed never ran: it has no time it finished.
    const bool never_ran = state->phase == ContainerPhase::start_failed;
    const std::string reason = client_reason ? *client_reason
                               : never_ran   ? start_failure_reason(*state)
                                             : termination_reason(state->exit_code, state->oom_killed);
    const std::string finished_line = never_ran ? std::string() : "\nFinished at: " + state->finished_at;
    // A marker that cannot be read counts as an empty object; its keys are then the four alone.
    auto current = co_await remote::run(settings, "cat -- " + quote_path(marker_path) + " 2>/dev/null");
    if (unreached(current)) co_return pass_up(current);
    const std::string_view current_text =
        current && current->exit_status == 0 ? std::string_view(current->output) : std::string_view();
    const std::string marker =
        never_ran ? start_failure_marker_text(current_text, *state, reason)
                  : completed_run_marker_text(current_text, state->exit_code, state->oom_killed, state->finished_at);
    auto written = co_await ssh_write_file(settings, marker_path, marker);
    if (unreached(written)) co_return pass_up(written);
    // The container holds the outcome until the record does: it stays when the record is not saved.
    if (!written) {
      log::warn(kServerTarget, "failed to write metadata: " + written.error().text, {{"path", marker_path}});
      co_return mcp::ToolResult::success(fmt::format(
          "{}\nContainer: {} (kept: the run record could not be written to {}: {})\nOutput: {}{}\nLog ({}):\n{}",
          with_progress_line("Status: " + reason, progress), container, marker_path, written.error().text,
          output_dir, finished_line, log_path, log_text));
    }

    if (auto ran = co_await remote::run(settings, "docker rm " + quote_word(container) + " 2>/dev/null");
        unreached(ran))
      co_return pass_up(ran);
    co_return mcp::ToolResult::success(fmt::format(
        "{}\nContainer: {} (removed after inspection)\nOutput: {}{}\nLog ({}):\n{}",
        with_progress_line("Status: " + reason, progress), container, output_dir, finished_line, log_path,
        log_text));
  }

  std::string status_line;
  // No container: an outcome saved in the run's record stands, whatever Docker can say now; without
  // one, Docker may not have been asked at all.
  auto saved = co_await remote::run(settings, "cat -- " + quote_path(marker_path) + " 2>/dev/null");
  if (unreached(saved)) co_return pass_up(saved);
  const bool read = saved && saved->exit_status == 0;
  const auto parsed = read ? nlohmann::json::parse(trim_unicode_space(saved->output), nullptr, false) : nlohmann::json();
  if (parsed.is_object() && parsed.contains("termination_reason")) {
    const auto oom = parsed.find("oom_killed");
    status_line = fmt::format("Status: {} (from saved metadata)\nExit code: {}\nOOM killed: {}\nFinished at: {}",
                              string_or(parsed, "termination_reason", "UNKNOWN"),
                              string_or(parsed, "exit_code", "unknown"),
                              oom != parsed.end() && *oom == true ? "true" : "false",
                              string_or(parsed, "finished_at", "unknown"));
  } else {
    auto docker_gone = co_await docker_unreachable(settings);
    if (unreached(docker_gone)) co_return pass_up(docker_gone);
    if (*docker_gone)
      status_line = "Status: UNKNOWN (" + docker_unreachable_text(**docker_gone) + ")";
    else if (!read)
      status_line = "Status: UNKNOWN (no container, no metadata found)";
    else if (parsed.is_discarded())
      status_line = "Status: UNKNOWN (container gone, metadata unreadable)";
    else
      status_line = "Status: UNKNOWN (container gone, no termination info saved)";
  }
  co_return mcp::ToolResult::success(
      fmt::format("{}\nContainer: {}\nOutput: {}\nLog ({}):\n{}", with_progress_line(status_line, progress), container,
                  output_dir, log_path, log_text));
}

constinit const ToolDef list_running_pipelines_tool = tool<&list_running_pipelines>("list_running_pipelines");

ToolSet::Outcome list_running_pipelines(const ToolSet& tools) {
  const AppConfig settings = co_await load_settings(tools);
  const std::string base = AppConfig::resolve_path(settings.repo_path, settings.output_dir);

  // Every run in one round trip: the markers, Docker's running containers and each run's log tail.
  const std::string tag = "brindlex-" + random_tag();
  auto gathered = co_await remote::run(settings, runs_command(base, tag));
  if (unreached(gathered)) co_return pass_up(gathered);
  if (!gathered) co_return mcp::ToolResult::error("Cannot scan output directory: " + gathered.error().text);
  const RunsScan found = parse_runs_output(gathered->output, tag);
  const std::string scan = clean_content(found.markers);
  if (trim_unicode_space(scan).empty())
    co_return mcp::ToolResult::success("No pipeline runs found in the output directory.");

  const std::string containers = clean_content(found.containers);
  // Where `docker ps` failed, no run's container state is known: none is called stopped.
  const bool docker_answered = found.docker_status == 0;
  const std::vector<std::string_view> container_lines =
      docker_answered ? lines_of(containers) : std::vector<std::string_view>();

  const std::string log_base = without_trailing_slashes(base);
  std::vector<std::string> entries;
  for (std::string_view raw : lines_of(scan)) {
    const std::string_view line = trim_unicode_space(raw);
    if (line.empty() || line.front() != '{') continue;
    const auto marker = nlohmann::json::parse(line, nullptr, false);
    if (marker.is_discarded() || !marker.is_object()) continue;
    const std::string run_name = string_or(marker, "run_name", "unknown");
    const std::string image_name = string_or(marker, "image_name", "unknown");
    const std::string container_name = string_or(marker, "container_name", "unknown");
    const std::string started_at = string_or(marker, "started_at", "unknown");

    std::optional<std::string_view> container_line;
    for (std::string_view candidate : container_lines)
      // The whole name: run "a" must not take run "a-run2"'s container "a-run2-run" for its own.
      if (candidate.starts_with(container_name) &&
          (candidate.size() == container_name.size() || candidate[container_name.size()] == ' ')) {
        container_line = candidate;
        break;
      }

    std::string log_tail = "(no log)";
    // A run name read from a marker may hold anything: one no command can name has no log here.
    if (!holds_line_break_or_nul(run_name)) {
      if (auto tail = found.tails.find(run_name); tail != found.tails.end()) {
        log_tail = log_tail_text(tail->second.exit_status, clean_content(tail->second.output));
      } else {
        // A marker whose run name is not its folder's name: its log is read where the name points.
        auto read = co_await remote::run(settings, log_tail_command(log_base + "/" + run_name + "/pipeline.log", 3));
        if (unreached(read)) co_return pass_up(read);
        if (read) log_tail = log_tail_text(read->exit_status, read->output);
      }
    }

    // As check_status says it: the container's own state first, then the outcome it saved.
    std::string status;
    auto has = [&](std::string_view word) { return log_tail.find(word) != std::string::npos; };
    const std::optional<std::string> container_state =
        container_line ? state_of_container(status_words(*container_line)) : std::nullopt;
    const std::string saved_reason = string_or(marker, "termination_reason", "");
    if (container_state)
      status = *container_state;
    else if (!saved_reason.empty())
      status = saved_reason.substr(0, saved_reason.find(' '));
    else if (!docker_answered)
      status = "UNKNOWN (Docker could not be asked)";
    else if (log_tail == kNoTailText)
      status = "UNKNOWN (log not read)";
    else if (has("100%) done") || has("Nothing to be done"))
      status = "COMPLETED";
    else if (has("Error") || has("failed") || has("FAILED"))
      status = "FAILED";
    else
      status = "STOPPED";

    entries.push_back(fmt::format("- {} [{}]\n  Image: {}\n  Started: {}\n  Log: {}", run_name, status, image_name,
                                  started_at, log_tail));
  }
  const std::string docker_note =
      docker_answered ? std::string()
                      : fmt::format("Docker could not be asked for the runs' containers (docker ps {}): {}\n\n",
                                    found.docker_status < 0 ? std::string("gave no answer")
                                                            : "exit status " + std::to_string(found.docker_status),
                                    docker_said(containers));
  co_return mcp::ToolResult::success(
      fmt::format("{}Pipeline runs ({}):\n\n{}", docker_note, entries.size(), fmt::join(entries, "\n\n")));
}

}  // namespace brindlex
